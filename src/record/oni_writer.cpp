// The recording writer.
#include "record/oni_writer.h"

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/log.h"
#include "record/codec_16zt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/uio.h>
#include <unistd.h>

namespace qv::oni {

namespace {

using bytes::put_le32;
using bytes::put_le64;

// Fields assembled after a record header in the writer's buffer.
struct Fields {
    uint8_t *base;
    // Counting starts past the header, so the fields go in first and put_record_header fills the
    // space in front once n holds the final size. Nothing here checks bounds: the caller must know
    // that the fields fit the buffer.
    size_t n = record_header_size;
    void u32(uint32_t v) {
        put_le32(base + n, v);
        n += 4;
    }
    void u64(uint64_t v) {
        put_le64(base + n, v);
        n += 8;
    }
    void raw(const void *p, size_t len) {
        // memcpy must not be given a null pointer even for zero bytes, so an empty field skips the
        // call.
        if (len)
            std::memcpy(base + n, p, len);
        n += len;
    }
    void str(const char *s) {
        // A longer string is cut, and the stored length counts the closing NUL: "Depth" gives a
        // length of 6 and takes 4 + 6 = 10 bytes.
        const size_t len = std::min(std::strlen(s), max_string_field - 1);
        u32(static_cast<uint32_t>(len + 1));
        raw(s, len);
        base[n++] = 0;
    }
};

// Must agree with Fields::str byte for byte, because put_prop relies on it to check a record's
// size before anything is put in the buffer.
size_t string_field_size(const char *s) {
    return 4 + std::min(std::strlen(s), max_string_field - 1) + 1;
}

// `fields` is the size of header and fields together, without the payload. `undo` is the file
// position of an earlier record this one refers back to: the same property's previous value, the
// node's previous frame, or the node-added record on removal. It is 0 when there is none.
void put_record_header(uint8_t *p, uint32_t type, uint32_t node, uint32_t fields,
                       uint32_t payload, uint64_t undo) {
    put_le32(p, record_magic);
    put_le32(p + 4, type);
    put_le32(p + 8, node);
    put_le32(p + 12, fields);
    put_le32(p + 16, payload);
    put_le64(p + 20, undo);
}

uint64_t now_us() {
    qv_timeval_t tv;
    qv::time_now(&tv);
    // Microseconds are rounded down to whole milliseconds, so a usec of 123456 counts as 123000.
    // Widening to 64 bits comes before the multiplication, which would overflow 32 bits.
    return uint64_t(uint32_t(tv.sec)) * 1000000u + uint64_t(tv.usec / 1000) * 1000u;
}

// The mask is the single bit 1 << (code - 1) for the code pixel_format_code gives the same format:
// code 4 goes with 0x08, code 5 with 0x10. The two switches must change together; an unknown
// format gives 0 in both.
uint32_t pixel_format_mask(uint32_t pf) {
    switch (pf) {
    case 100: case 101: case 102: case 103: case 203: return 0x08;
    case 200: return 0x01;
    case 201: return 0x02;
    case 202: return 0x04;
    case 204: return 0x10;
    default: return 0;
    }
}

uint32_t pixel_format_code(uint32_t pf) {
    switch (pf) {
    case 100: case 101: case 102: case 103: case 203: return 4;
    case 200: return 1;
    case 201: return 2;
    case 202: return 3;
    case 204: return 5;
    default: return 0;
    }
}

// Capacity for one more element, grown by doubling; false when memory runs out.
template <typename V> bool room_for_one(V &v) {
    if (v.size() < v.capacity())
        return true;
    if (qv::mem::injected_failure())
        return false;
    try {
        // The first call reserves 64 elements, then 128, 256 and so on. With the room reserved,
        // the caller's following push_back neither allocates nor throws.
        v.reserve(std::max<size_t>(64, v.capacity() * 2));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

const char *default_node_name(int32_t type) {
    switch (type) {
    case NODE_DEVICE: return "Device";
    case NODE_DEPTH: return "Depth";
    case NODE_IMAGE: return "Image";
    case NODE_IR: return "IR";
    default: return "Invalid";
    }
}

std::unique_ptr<Writer> Writer::open(const char *path) {
    if (!path || !*path) {
        QV_LOGN("oni_writer_open", QV_LOG_ERR, "[%s] no file name\n");
        return nullptr;
    }
    std::unique_ptr<Writer> w(qv::mem::injected_failure() ? nullptr : new (std::nothrow) Writer);
    if (w)
        w->buf_ = qv::mem::try_array<uint8_t>(record_buffer_size);
    if (!w || !w->buf_) {
        QV_LOGE("oni_writer_open", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return nullptr;
    }
    w->file_ = std::fopen(path, "w+b");
    if (!w->file_) {
        QV_LOGN("oni_writer_open", QV_LOG_ERR, "[%s] open file failed: %s (%s)\n", path,
                std::strerror(errno));
        return nullptr;
    }
    // The record buffer already gathers each record into one write; without
    // a stream buffer on top, a record is in the file when its call returns
    // and a failing write shows at the record that met it.
    std::setvbuf(w->file_, nullptr, _IONBF, 0);
    // pos_ must still be 0 here, since that makes write_header append instead of seeking. It moves
    // past the header only after the write succeeded. On failure the writer is destroyed, and its
    // close() just closes the file because failed_ is set.
    if (w->write_header(0) != WriteStatus::ok)
        return nullptr;
    w->pos_ = file_header_size;
    return w;
}

// Harmless after an explicit close(), which leaves file_ null and so makes this call return at
// once.
Writer::~Writer() { close(); }

WriteStatus Writer::fail(const char *what) {
    // Saved first, since logging may change errno. Callers set errno to 0 before their I/O, so a 0
    // here means the call came up short without giving a reason.
    const int err = errno;
    QV_LOGN("oni_writer", QV_LOG_ERR, "[%s] %s failed: fpos=%llu, %s\n", what,
            static_cast<unsigned long long>(pos_), err ? std::strerror(err) : "short write");
    // Nothing resets this flag. The code relies on that: state changed ahead of a failed write,
    // such as a property's position or the frame count, is not written out later.
    failed_ = true;
    return WriteStatus::failed;
}

WriteStatus Writer::write_record(size_t len) {
    errno = 0;
    if (std::fwrite(buf_.get(), 1, len, file_) != len)
        return fail("write record");
    // Moves only after the whole record went out, so a failure is logged with the position where
    // the record began.
    pos_ += len;
    return WriteStatus::ok;
}

WriteStatus Writer::write_record(size_t head_len, const void *payload, size_t payload_len) {
    // One gathered write: the frame is not copied into the record buffer.
    // The stream is unbuffered and the writer keeps its own position, so
    // writing past stdio to its descriptor is coherent.
    iovec iov[2] = {{buf_.get(), head_len}, {const_cast<void *>(payload), payload_len}};
    int n = payload_len ? 2 : 1;
    iovec *v = iov;
    const int fd = fileno(file_);
    while (n > 0) {
        errno = 0;
        const ssize_t w = ::writev(fd, v, n);
        // A signal arrived before any byte was written, so the same vectors are tried again.
        if (w < 0 && errno == EINTR)
            continue;
        // Zero bytes written also counts as a failure; otherwise the loop could spin without
        // progress.
        if (w <= 0)
            return fail("write record");
        size_t done = static_cast<size_t>(w);
        pos_ += done;
        // After a partial write, drops the vectors that are finished and trims the one cut in the
        // middle. With a head of 40 bytes and a payload of 100, a write of 60 drops the head,
        // leaves done at 20, and the next round sends the payload's remaining 80 bytes.
        while (n > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --n;
        }
        if (n > 0) {
            v->iov_base = static_cast<uint8_t *>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return WriteStatus::ok;
}

// Overwrites bytes already in the file, then returns to pos_, which does not change. The appending
// writes do not seek for themselves, so without the second seek the next record would land in the
// middle of the file.
WriteStatus Writer::write_at(uint64_t pos, const uint8_t *data, size_t len) {
    errno = 0;
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0)
        return fail("seek");
    if (std::fwrite(data, 1, len, file_) != len)
        return fail("rewrite record");
    if (fseeko(file_, static_cast<off_t>(pos_), SEEK_SET) != 0)
        return fail("seek");
    return WriteStatus::ok;
}

WriteStatus Writer::write_header(uint32_t max_node_id) {
    uint8_t h[file_header_size];
    std::memcpy(h, file_magic, 4);
    h[4] = 1; // version 1.0.1.0
    h[5] = 0;
    bytes::put_le16(h + 6, 1);
    put_le32(h + 8, 0);
    put_le64(h + 12, ~uint64_t(0));
    put_le32(h + 20, max_node_id);
    // The first call, from open(), appends and leaves pos_ for open() to set. Later calls rewrite
    // the header in place, where only the node count differs.
    if (pos_ == 0) {
        errno = 0;
        if (std::fwrite(h, 1, sizeof h, file_) != sizeof h)
            return fail("write file header");
        return WriteStatus::ok;
    }
    return write_at(0, h, sizeof h);
}

// Used twice for a node: appended with provisional values by add_node, then written over the same
// place by close_node. Both versions must have the same length, or the second would run into the
// record after it. They do, since the name stays as it is and the other fields have fixed sizes.
WriteStatus Writer::write_node_added(WNode &n, bool final_values, uint64_t seek_pos) {
    Fields f{buf_.get()};
    f.str(n.name_.c_str());
    f.u32(static_cast<uint32_t>(n.desc_.type));
    f.raw(n.desc_.codec == Codec::zt16 ? codec_16zt : codec_none, 4);
    f.u32(final_values ? n.frames_ : 0xFFFFFFFFu);
    f.u64(0);
    // A node closed without frames gets 0 here, while an unfinished one has all bits set.
    f.u64(final_values ? (n.frames_ ? n.last_timestamp_ : 0) : ~uint64_t(0));
    f.u64(seek_pos);
    put_record_header(f.base, REC_NODE_ADDED, n.id_, static_cast<uint32_t>(f.n), 0, 0);
    if (!final_values)
        return write_record(f.n);
    return write_at(n.added_pos_, f.base, f.n);
}

// A record of a bare header, without fields or payload.
WriteStatus Writer::put_simple(WNode &n, RecordType type, uint64_t undo) {
    put_record_header(buf_.get(), type, n.id_, record_header_size, 0, undo);
    return write_record(record_header_size);
}

// Each step runs only while the ones before it succeeded, so the first failing status is what
// add_node sees.
WriteStatus Writer::put_map_properties(WNode &n) {
    const NodeDesc &d = n.desc_;
    const uint32_t pf = d.pixel_format;
    uint8_t mode[12];
    put_le32(mode, d.width);
    put_le32(mode + 4, d.height);
    put_le32(mode + 8, d.fps);
    uint8_t mask[4];
    put_le32(mask, pixel_format_mask(pf));
    const uint8_t crop[12] = {};
    // The cast makes the whole product 64-bit: 640 x 480 at 2 bytes per pixel is 614400, and large
    // dimensions do not wrap at 32 bits.
    WriteStatus s = put_int(&n, "oniRequiredFrameSize", int64_t(d.width) * d.height * d.bytes_per_pixel);
    if (s == WriteStatus::ok)
        s = put_int(&n, "xnIsGenerating", 1);
    if (s == WriteStatus::ok && (pf == 100 || pf == 101))
        s = put_int(&n, "xnDeviceMaxDepth", d.max_value);
    if (s == WriteStatus::ok)
        s = put_int(&n, "xnSupportedMapOutputModesCount", 1);
    if (s == WriteStatus::ok)
        s = put_general(&n, "xnSupportedMapOutputModes", mode, sizeof mode);
    if (s == WriteStatus::ok)
        s = put_general(&n, "xnMapOutputMode", mode, sizeof mode);
    if (s == WriteStatus::ok && pf != 0)
        s = put_general(&n, "xnSupportedPixelFormats", mask, sizeof mask);
    if (s == WriteStatus::ok && pf != 0)
        s = put_int(&n, "xnPixelFormat", pixel_format_code(pf));
    if (s == WriteStatus::ok && pf != 0)
        s = put_int(&n, "oniPixelFormat", pf);
    if (s == WriteStatus::ok)
        s = put_general(&n, "xnCropping", crop, sizeof crop);
    return s;
}

WNode *Writer::add_node(const NodeDesc &desc) {
    if (!file_ || failed_)
        return nullptr;
    // Closing a node does not empty its slot, so eight is the limit for the writer's whole life,
    // not for nodes open at once. The slot is filled at the very end, so a failed call leaves it
    // free.
    auto slot = std::find(std::begin(slots_), std::end(slots_), nullptr);
    if (slot == std::end(slots_)) {
        QV_LOGN("oni_writer_add_node", QV_LOG_WRN, "[%s] no free node slot\n");
        return nullptr;
    }
    std::unique_ptr<WNode> n(qv::mem::injected_failure() ? nullptr : new (std::nothrow) WNode);
    if (!n) {
        QV_LOGE("oni_writer_add_node", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return nullptr;
    }
    try {
        n->name_ = desc.name && *desc.name ? desc.name : default_node_name(desc.type);
        if (n->name_.size() > max_string_field - 1)
            n->name_.resize(max_string_field - 1);
    } catch (const std::bad_alloc &) {
        QV_LOGE("oni_writer_add_node", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
        return nullptr;
    }
    // Has to be set before the property records, because put_prop ignores a node that does not
    // belong to this writer.
    n->writer_ = this;
    n->desc_ = desc;
    n->desc_.name = nullptr; // the node keeps its own copy
    n->id_ = ++max_id_;
    // Taken before the append, as close_node later rewrites the record at this position and refers
    // back to it from the node-removed record.
    n->added_pos_ = pos_;
    WriteStatus s = write_node_added(*n, false, 0);
    if (s == WriteStatus::ok && desc.type != NODE_DEVICE && desc.type != -1)
        s = put_map_properties(*n);
    if (s == WriteStatus::ok)
        s = put_simple(*n, REC_NODE_STATE_READY, 0);
    // Only a node whose records are all in the file is declared, so a
    // recording cut while a node is added still opens.
    if (s == WriteStatus::ok)
        s = write_header(max_id_);
    if (s != WriteStatus::ok) {
        n->writer_ = nullptr;
        return nullptr;
    }
    *slot = std::move(n);
    return slot->get();
}

WriteStatus Writer::put_prop(WNode *node, PropKind kind, const char *name, const void *value,
                             size_t size) {
    if (!node || node->writer_ != this || !value)
        return WriteStatus::ignored;
    if (failed_)
        return WriteStatus::stopped;
    if (!name)
        name = "";
    uint32_t type;
    size_t value_part;
    switch (kind) {
    case PropKind::integer:
        type = REC_INT_PROPERTY;
        // A 4-byte length, which is 8, followed by the 8-byte value.
        value_part = 12;
        break;
    case PropKind::real:
        type = REC_REAL_PROPERTY;
        value_part = 12;
        break;
    case PropKind::string:
        type = REC_STRING_PROPERTY;
        value_part = string_field_size(static_cast<const char *>(value));
        break;
    case PropKind::general:
        type = REC_GENERAL_PROPERTY;
        value_part = 4 + size;
        break;
    default:
        QV_LOGN("oni_writer_put_prop", QV_LOG_WRN, "[%s] unknown property kind %d: %s\n",
                static_cast<int>(kind), name);
        return WriteStatus::refused;
    }
    const size_t len = record_header_size + string_field_size(name) + value_part;
    // size is tested by itself as well, because adding the other parts to a huge size could wrap
    // len around to a small number. A refusal here comes before the position map and the buffer
    // are touched.
    if (size > record_buffer_size || len > record_buffer_size) {
        QV_LOGN("oni_writer_put_prop", QV_LOG_WRN,
                "[%s] property %s too large: %zu bytes, record buffer %zu\n", name, size,
                record_buffer_size);
        return WriteStatus::refused;
    }
    uint64_t undo;
    try {
        // The key is cut just as the name in the record is, so names that differ only past the cut
        // share one chain. A property first written at 500 has undo 0; written again at 900 it has
        // undo 500.
        auto it = node->prop_pos_.try_emplace(std::string(name, std::min(std::strlen(name),
                                                                          max_string_field - 1)),
                                              0)
                      .first;
        undo = it->second;
        it->second = pos_;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return fail("property map");
    }
    Fields f{buf_.get()};
    f.str(name);
    switch (kind) {
    case PropKind::integer:
    case PropKind::real: {
        uint64_t v;
        // Copied as raw bytes, so one path serves int64_t and double and the value needs no
        // alignment.
        std::memcpy(&v, value, 8);
        f.u32(8);
        f.u64(v);
        break;
    }
    case PropKind::string:
        f.str(static_cast<const char *>(value));
        break;
    default:
        f.u32(static_cast<uint32_t>(size));
        f.raw(value, size);
        break;
    }
    put_record_header(f.base, type, node->id_, static_cast<uint32_t>(f.n), 0, undo);
    return write_record(f.n);
}

WriteStatus Writer::put_int(WNode *node, const char *name, int64_t v) {
    return put_prop(node, PropKind::integer, name, &v, 8);
}
WriteStatus Writer::put_real(WNode *node, const char *name, double v) {
    return put_prop(node, PropKind::real, name, &v, 8);
}
WriteStatus Writer::put_string(WNode *node, const char *name, const char *v) {
    return put_prop(node, PropKind::string, name, v, 0);
}
WriteStatus Writer::put_general(WNode *node, const char *name, const void *data, size_t size) {
    static const uint8_t none = 0;
    // put_prop ignores a null value, so empty data is given a valid address; the record is then
    // written with length 0.
    return put_prop(node, PropKind::general, name, size ? data : &none, size);
}

WriteStatus Writer::put_data(WNode *node, const void *data, size_t size, uint64_t timestamp_us) {
    if (!node || node->writer_ != this || !data)
        return WriteStatus::ignored;
    if (failed_)
        return WriteStatus::stopped;
    // Room for the seek entry is secured first, so that running out of memory cannot strike after
    // the frame is already in the file.
    if (!room_for_one(node->seek_)) {
        errno = ENOMEM;
        return fail("seek entry");
    }
    uint8_t *payload = buf_.get() + record_header_size + data_fields_size;
    size_t payload_size = 0;
    const void *outside = nullptr; // an uncoded frame is written from where it is
    if (node->desc_.codec == Codec::zt16) {
        // Encoded straight into the record; a block over the payload limit
        // goes out without payload, like a raw frame too large.
        const size_t cap = std::min(2 * size + 16, max_payload);
        const int32_t st = zt_encode(static_cast<const uint16_t *>(data), size, payload, cap,
                                     &payload_size, static_cast<uint16_t>(node->desc_.max_value));
        // A full output is accepted only when the payload limit set the capacity. If the smaller 2
        // * size + 16 did, the frame is refused. That happens before the data-begin record and the
        // frame count, so a refused frame leaves no trace in the file.
        if (st == ZT_OUTPUT_FULL && cap == max_payload) {
            payload_size = 0;
        } else if (st != ZT_OK) {
            QV_LOGN("oni_writer_put_data", QV_LOG_WRN, "[%s]  compress data failed: %d\n", st);
            return WriteStatus::refused;
        }
    } else if (size <= max_payload) {
        // A raw frame over the limit leaves this null and the size 0, so header and fields go out
        // alone from the record buffer.
        outside = data;
        payload_size = size;
    }

    // Taken before the data-begin record, so the first frame's seek entry points at that record
    // and later ones at their own data record.
    const uint64_t p = pos_;
    if (!node->data_begun_) {
        // Its own small buffer: the frame already waits in the record buffer.
        uint8_t begin[record_header_size + 12];
        put_record_header(begin, REC_NODE_DATA_BEGIN, node->id_, sizeof begin, 0, 0);
        put_le32(begin + record_header_size, 0xFFFFFFFFu);
        put_le64(begin + record_header_size + 4, ~uint64_t(0));
        errno = 0;
        if (std::fwrite(begin, 1, sizeof begin, file_) != sizeof begin)
            return fail("write record");
        pos_ += sizeof begin;
        node->data_begun_ = true;
    }
    const uint64_t ts = timestamp_us ? timestamp_us : now_us();
    // Raised before it is stored, so frame numbers start at 1.
    ++node->frames_;
    node->last_timestamp_ = ts;
    uint8_t *b = buf_.get();
    put_record_header(b, REC_NEW_DATA, node->id_,
                      static_cast<uint32_t>(record_header_size + data_fields_size),
                      static_cast<uint32_t>(payload_size), node->last_frame_pos_);
    put_le64(b + record_header_size, ts);
    put_le32(b + record_header_size + 8, node->frames_);
    const WriteStatus s =
        outside ? write_record(record_header_size + data_fields_size, outside, payload_size)
                : write_record(record_header_size + data_fields_size + payload_size);
    if (s != WriteStatus::ok)
        return s;
    // The next frame's undo value and the seek table learn of this frame only once its record is
    // completely written.
    node->last_frame_pos_ = p;
    node->seek_.push_back({ts, p});
    return WriteStatus::ok;
}

WriteStatus Writer::close_node(WNode *node) {
    if (!node || node->writer_ != this)
        return WriteStatus::ignored;
    WriteStatus s = failed_ ? WriteStatus::stopped : put_simple(*node, REC_NODE_REMOVED, node->added_pos_);
    if (s == WriteStatus::ok) {
        const uint64_t seek_pos = pos_;
        // One entry more than there are frames, as entry 0 is a zeroed placeholder: 3 frames make
        // 4 entries, with frame 1 in entry 1.
        const size_t entries = size_t(node->frames_) + 1;
        const size_t table = entries * seek_entry_size;
        uint8_t *b = buf_.get();
        size_t payload = 0;
        // A table too big for the record buffer is left out, and the seek-table record is written
        // without payload.
        if (table <= record_buffer_size - record_header_size) {
            payload = table;
            std::memset(b + record_header_size, 0, seek_entry_size);
            uint8_t *e = b + record_header_size + seek_entry_size;
            for (const auto &entry : node->seek_) {
                put_le64(e, entry.timestamp);
                put_le32(e + 8, 0);
                put_le64(e + 12, entry.position);
                e += seek_entry_size;
            }
        }
        put_record_header(b, REC_SEEK_TABLE, node->id_, record_header_size,
                          static_cast<uint32_t>(payload), 0);
        s = write_record(record_header_size + payload);
        // Comes last, so the node-added record keeps its provisional values until the table it
        // points to is in the file.
        if (s == WriteStatus::ok)
            s = write_node_added(*node, true, seek_pos);
    }
    // Done whatever the status, so the node counts as closed even after a failure and close() does
    // not visit it again.
    node->writer_ = nullptr;
    node->seek_ = {};
    node->prop_pos_ = {};
    return s;
}

WriteStatus Writer::close() {
    if (!file_)
        return WriteStatus::ignored;
    WriteStatus result = failed_ ? WriteStatus::stopped : WriteStatus::ok;
    // A failure does not end the loop: the remaining nodes are still detached, with close_node
    // returning stopped for them, and result keeps the first status that was not ok.
    for (auto &slot : slots_)
        if (slot && !slot->closed()) {
            const WriteStatus s = close_node(slot.get());
            if (result == WriteStatus::ok && s != WriteStatus::ok)
                result = s;
        }
    if (!failed_) {
        put_record_header(buf_.get(), REC_END, 0, record_header_size, 0, 0);
        WriteStatus s = write_record(record_header_size);
        if (s == WriteStatus::ok)
            s = write_header(max_id_);
        if (result == WriteStatus::ok)
            result = s;
    }
    errno = 0;
    if (std::fclose(file_) != 0 && result == WriteStatus::ok) {
        // fclose gives up the stream even when it reports an error, so the pointer must not be
        // used or closed again.
        file_ = nullptr;
        result = fail("close file");
    }
    file_ = nullptr;
    buf_.reset();
    return result;
}

} // namespace qv::oni
