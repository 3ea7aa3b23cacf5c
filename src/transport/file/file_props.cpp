// What a recording tells the replay device about itself: the properties of
// its Device and QV_REPLAY nodes, and the calibration file it carries.
#include "base/log.h"
#include "base/paths.h"
#include "record/oni_profile.h"
#include "transport/file/file_priv.h"

#include <cstring>

namespace qv::file_ll {

namespace {

// The `[%s]` that opens each log format below has no argument at the call: the name given to
// QV_LOGN fills it. A format therefore holds one conversion more than the arguments listed.
constexpr const char *kPropName = "_fill_ll_on_get_property";
constexpr size_t kCalibNameMax = 128; // the local calibration file name's buffer

// Copies eight bytes instead of casting the pointer, so the value may sit at any alignment in the
// recording's data. The caller checks the kind first; as_real() does the same for doubles.
int64_t as_int(const void *v) {
    int64_t x;
    memcpy(&x, v, sizeof x);
    return x;
}

double as_real(const void *v) {
    double x;
    memcpy(&x, v, sizeof x);
    return x;
}

void log_property(qv::oni::PropKind kind, const char *name, const void *value, size_t size) {
    using qv::oni::PropKind;
    switch (kind) {
    // Integers are printed as unsigned, so a recorded -1 shows as 18446744073709551615.
    case PropKind::integer:
        QV_LOGN(kPropName, QV_LOG_TRC, "[%s] PROP-INT  %s=%llu\n", name,
                static_cast<unsigned long long>(as_int(value)));
        break;
    case PropKind::real:
        QV_LOGN(kPropName, QV_LOG_TRC, "[%s] PROP-REAL %s=%f\n", name, as_real(value));
        break;
    case PropKind::string:
        QV_LOGN(kPropName, QV_LOG_TRC, "[%s] PROP-STR  %s=%s\n", name,
                static_cast<const char *>(value));
        break;
    case PropKind::general:
        QV_LOGN(kPropName, QV_LOG_TRC, "[%s] PROP-GEN  %s=%d bytes\n", name, int(size));
        break;
    }
}

// The calibration file goes where the sensor driver looks for the device's
// own: "qvoro_param_<dev_id>.bin" under the library's path prefix. The name
// comes from the device's identity, never from the recording.
void start_extraction(Replay &r, const char *recorded) {
    // A second file name ends the first file: at most one is open, and the data blocks that follow
    // go to the newer one.
    if (r.extraction) {
        fclose(r.extraction);
        r.extraction = nullptr;
    }
    // Built from fields that QV_DEV_ID fills, so that property has to be read before the file
    // name. With wid 0x34, cid 0x5678 and s 5 the id is 0x345678 ^ 5 = 0x34567D, giving
    // "qvoro_param_3430013.bin"; pid takes no part.
    const uint32_t id = ((uint32_t(r.wid) << 16) | r.cid) ^ r.s;
    const std::string base = "qvoro_param_" + std::to_string(id) + ".bin";
    if (!qv::path_under_prefix(&r.calib_name, kCalibNameMax, qv::path_prefix(), base.c_str())) {
        QV_LOGN(kPropName, QV_LOG_WRN, "[%s] Open calib data file failed: %s%s (name too long)\n",
                qv::path_prefix(), base.c_str());
        // With no name and no open file, the data blocks that follow are refused by
        // append_extraction() and the replay itself goes on.
        r.calib_name.clear();
        return;
    }
    QV_LOGN(kPropName, QV_LOG_DBG, "[%s] embedded calib fname: %s, save to %s\n", recorded,
            r.calib_name.c_str());
    // "wb" empties a file left by an earlier replay, so the blocks appended later start at offset
    // zero.
    r.extraction = fopen(r.calib_name.c_str(), "wb");
    if (!r.extraction)
        QV_LOGN(kPropName, QV_LOG_WRN, "[%s] Open calib data file failed: %s\n", r.calib_name.c_str());
}

// Adds one block at the end of the open file, in the order the recording delivers them; the file
// stays open for the next block.
void append_extraction(Replay &r, const void *data, size_t size) {
    if (!r.extraction) {
        QV_LOGN(kPropName, QV_LOG_WRN, "[%s] Wrong calib data in replay file: no calib file openned\n");
        return;
    }
    if (size && fwrite(data, 1, size, r.extraction) != size)
        QV_LOGN(kPropName, QV_LOG_WRN, "[%s] Write calib data file failed\n");
}

void set_format(Replay &r, int64_t v) {
    r.info.frame_format = static_cast<uint16_t>(v);
    // Format 1 has two sub-frames, format 4 has one and any other value four; frame_bytes()
    // multiplies by this.
    r.sub_frames = v == 1 ? 2 : v == 4 ? 1 : 4;
}

} // namespace

// A size stated by the recording wins over the computed one. Otherwise two bytes per pixel and
// sub-frame: 640 x 480 in format 1 gives 640 * 480 * 2 * 2 = 1228800. The cast comes first so that
// the product is formed in 64 bits.
uint64_t frame_bytes(const Replay &r) {
    if (r.info.frame_size)
        return r.info.frame_size;
    return uint64_t(r.info.width) * r.info.height * 2 * r.sub_frames;
}

// The reader's callback for one property; `user` is the Replay. Properties of nodes other than the
// replay and device nodes are dropped before they are logged, and the two accepted nodes share one
// chain of names.
void on_property(qv::oni::Reader &reader, qv::oni::PropKind kind, const char *name,
                 const void *value, size_t size, void *user) {
    using qv::oni::PropKind;
    Replay &r = *static_cast<Replay *>(user);
    qv::oni::RNode *node = reader.cur_node();
    if (!node)
        return;
    if (node->name == qv::oni::node_name_replay)
        r.node = node;
    else if (node->name != qv::oni::node_name_device)
        return;
    log_property(kind, name, value, size);

    const bool is_int = kind == PropKind::integer, is_gen = kind == PropKind::general;
    // Frame geometry follows the recording as it plays.
    if (is_int && !strcmp(name, "QV_FRAME_IMGW")) {
        r.info.width = static_cast<uint32_t>(as_int(value));
    } else if (is_int && !strcmp(name, "QV_FRAME_IMGH")) {
        r.info.height = static_cast<uint32_t>(as_int(value));
    } else if (is_int && !strcmp(name, "QV_FRAME_FMT")) {
        set_format(r, as_int(value));
    } else if (is_int && !strcmp(name, "QV_FRAME_FPS")) {
        r.fps.store(static_cast<uint32_t>(as_int(value)));
    } else if (is_gen && !strcmp(name, "QV_FRAME_INFO")) {
        // A block shorter than the structure is ignored and the previous frame information stays
        // in force.
        if (size >= qv::oni::frame_info_size)
            r.info = qv::oni::frame_info_from_bytes(static_cast<const uint8_t *>(value));
    } else if (r.opened) {
        // The identity and the calibration file are the recording's start:
        // the device's answers do not change under an application.
        return;
    } else if (is_int && !strcmp(name, "QV_FRAME_MOD_FREQ")) {
        r.mod_freq = static_cast<uint32_t>(as_int(value));
    } else if (is_int && !strcmp(name, "QV_DEV_ID")) {
        r.hw_id = static_cast<uint64_t>(as_int(value));
        // An id of 0x0000000512345678 splits into pid 0x12, wid 0x34, cid 0x5678 and s 5.
        r.pid = static_cast<uint16_t>((r.hw_id >> 24) & 0xFF);
        r.wid = static_cast<uint16_t>((r.hw_id >> 16) & 0xFF);
        r.cid = static_cast<uint16_t>(r.hw_id & 0xFFFF);
        r.s = static_cast<uint32_t>(r.hw_id >> 32);
        QV_LOGN(kPropName, QV_LOG_TRC, "[%s] pid/wid/cid/s = %x/%x/%x/%x\n", unsigned(r.pid),
                unsigned(r.wid), unsigned(r.cid), r.s);
    } else if (kind == PropKind::real && !strcmp(name, "QV_REP_VER")) {
        r.version = static_cast<float>(as_real(value));
    } else if (kind == PropKind::string && !strcmp(name, "QV_PRODUCT")) {
        // A longer product name is cut to the buffer and still ends in a zero byte.
        snprintf(r.product, sizeof r.product, "%s", static_cast<const char *>(value));
    } else if (kind == PropKind::string && !strcmp(name, "QV_FILENAME_CALIB")) {
        start_extraction(r, static_cast<const char *>(value));
    } else if (is_gen && !strcmp(name, "QV_FILEDATA_CALIB")) {
        append_extraction(r, value, size);
    } else if (is_gen && !strcmp(name, "QV_DEV_VER")) {
        // Takes at most eight bytes; a shorter value leaves the rest of the block as it was.
        memcpy(r.version_block, value, size < 8 ? size : 8);
    }
}

} // namespace qv::file_ll
