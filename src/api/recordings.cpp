// Exported calls on recordings as files.
#include "api/boundary.h"
#include "record/oni_reader.h"

#include <cstdio>
#include <cstring>
#include <map>

using qv::api::guard;

namespace {

// Lists the nodes of a recording with their type, frame count, frame size, codec and time span.
// The reader calls on_property, which collects frame sizes in a map keyed by node id; rec_nodes
// passes that map in as the user pointer, then walks the ids and joins the reader's data with it.
// Failure to open gives -1, as does a null path.
struct Geometry {
    uint32_t width = 0, height = 0;
};

// Frame geometry from the nodes' own properties or the generic map mode.
void on_property(qv::oni::Reader &reader, qv::oni::PropKind kind, const char *name,
                 const void *value, size_t size, void *user) {
    qv::oni::RNode *node = reader.cur_node();
    if (!node)
        return;
    Geometry &g = (*static_cast<std::map<uint32_t, Geometry> *>(user))[node->id];
    int64_t v = 0;
    if (kind == qv::oni::PropKind::integer)
        memcpy(&v, value, sizeof v);
    // This property sets the width whatever came before, while xnMapOutputMode is taken only as
    // long as the width is 0, so the order of the two does not matter.
    if (kind == qv::oni::PropKind::integer && !strcmp(name, "QV_FRAME_IMGW"))
        g.width = static_cast<uint32_t>(v);
    else if (kind == qv::oni::PropKind::integer && !strcmp(name, "QV_FRAME_IMGH"))
        g.height = static_cast<uint32_t>(v);
    else if (kind == qv::oni::PropKind::general && !strcmp(name, "xnMapOutputMode") && size >= 8 &&
             !g.width) {
        const auto *b = static_cast<const uint8_t *>(value);
        // Little-endian: the bytes 80 02 00 00 (hex) give 0x280, a width of 640.
        g.width = uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
        g.height = uint32_t(b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24);
    }
}

int32_t rec_nodes(const char *path, qvoro_rec_node_t *nodes, int32_t max) {
    if (!path)
        return -1;
    std::map<uint32_t, Geometry> geometry;
    auto reader = qv::oni::Reader::open(path, on_property, &geometry);
    if (!reader)
        return -1;
    int32_t count = 0;
    for (uint32_t id = 1; id <= reader->max_node_id(); ++id) {
        qv::oni::RNode *n = reader->node(id);
        if (!n)
            continue;
        // Nodes beyond max are still counted, so a null array or a max of 0 asks for the number of
        // entries needed.
        if (nodes && count < max) {
            qvoro_rec_node_t &out = nodes[count];
            out = qvoro_rec_node_t{};
            snprintf(out.name, sizeof out.name, "%s", n->name.c_str());
            out.type = n->type;
            const int64_t frames = reader->frame_count(n);
            out.frames = frames > 0 ? static_cast<uint32_t>(frames) : 0;
            // A node without size properties gets a fresh zero entry here and reports 0 by 0.
            out.width = geometry[id].width;
            out.height = geometry[id].height;
            memcpy(out.codec, n->codec == qv::oni::Codec::zt16 ? "16zT" : "NONE", 4);
            if (!reader->time_span(n, &out.min_timestamp_us, &out.max_timestamp_us))
                out.min_timestamp_us = out.max_timestamp_us = 0;
        }
        ++count;
    }
    return count;
}

} // namespace

extern "C" {

int32_t qvoro_rec_nodes(const char *path, qvoro_rec_node_t *nodes, int32_t max) noexcept {
    return guard(__func__, int32_t{-1}, [&] { return rec_nodes(path, nodes, max); });
}

} // extern "C"
