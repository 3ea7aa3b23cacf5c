// The recording profile of a capture.
#include "record/oni_profile.h"

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"

#include <cstdio>
#include <memory>

namespace qv::oni {

namespace {

using bytes::get_le16;
using bytes::get_le32;
using bytes::put_le16;
using bytes::put_le32;

// Keeps the first status other than ok.
void note(WriteStatus &first, WriteStatus s) {
    // A later failure never replaces an earlier one, so the caller learns where the trouble began,
    // not where it ended.
    if (first == WriteStatus::ok)
        first = s;
}

} // namespace

// This compares total sizes only; the byte offsets are spelled out in the two conversions below,
// so a changed field must be changed in both.
static_assert(frame_info_size == sizeof(qvoro_frame_info_t));

// The fields are placed one by one in little-endian order, so the stored form depends on neither
// the host's byte order nor its struct padding. The offsets run without a gap from 0 to 31, which
// leaves no byte of out unset.
void frame_info_to_bytes(const qvoro_frame_info_t &i, uint8_t out[frame_info_size]) {
    put_le32(out, i.frame_size);
    put_le16(out + 4, i.frame_format);
    put_le16(out + 6, i.frame_idx);
    put_le32(out + 8, i.width);
    put_le32(out + 12, i.height);
    out[16] = i.bpp;
    out[17] = i.rsv0;
    put_le16(out + 18, i.rsv1);
    // The cast keeps the bit pattern of a negative temperature: -5 is stored as 0xFFFB, and the
    // int16_t cast in frame_info_from_bytes turns it back into -5.
    put_le16(out + 20, static_cast<uint16_t>(i.temp_cb));
    put_le16(out + 22, static_cast<uint16_t>(i.temp_ib));
    put_le32(out + 24, i.timestamp);
    put_le32(out + 28, i.timestamp_frac);
}

qvoro_frame_info_t frame_info_from_bytes(const uint8_t in[frame_info_size]) {
    qvoro_frame_info_t i{};
    i.frame_size = get_le32(in);
    i.frame_format = get_le16(in + 4);
    i.frame_idx = get_le16(in + 6);
    i.width = get_le32(in + 8);
    i.height = get_le32(in + 12);
    i.bpp = in[16];
    i.rsv0 = in[17];
    i.rsv1 = get_le16(in + 18);
    i.temp_cb = static_cast<int16_t>(get_le16(in + 20));
    i.temp_ib = static_cast<int16_t>(get_le16(in + 22));
    i.timestamp = get_le32(in + 24);
    i.timestamp_frac = get_le32(in + 28);
    return i;
}

DeviceRecording record_device(Writer &w, const DeviceInfo &dev, const char *calib_path) {
    DeviceRecording r;
    NodeDesc desc;
    desc.type = NODE_DEVICE;
    WNode *node = w.add_node(desc);
    // A null node alone does not tell a refusal from a writer that has stopped, so failed()
    // decides which status is reported.
    if (!node) {
        r.status = w.failed() ? WriteStatus::failed : WriteStatus::refused;
        r.calib = CalibStatus::not_written;
        return r;
    }
    r.added = true;
    // The properties are attempted one after another even when one is not accepted; note() keeps
    // the first bad status for the caller.
    note(r.status, w.put_real(node, "QV_REP_VER", 1.0));
    note(r.status, w.put_string(node, "QV_VENDOR", dev.vendor ? dev.vendor : ""));
    note(r.status, w.put_string(node, "QV_PRODUCT", dev.product ? dev.product : ""));
    note(r.status, w.put_string(node, "QV_SERIAL", dev.serial ? dev.serial : ""));
    note(r.status, w.put_int(node, "QV_DEV_ID", static_cast<int64_t>(dev.hw_id)));
    note(r.status, w.put_general(node, "QV_DEV_VER", dev.version, sizeof dev.version));

    // With no path or an unreadable file, calib stays at no_file and the status is untouched: a
    // missing calibration file is not an error of the recording.
    std::FILE *f = calib_path ? std::fopen(calib_path, "rb") : nullptr;
    if (f) {
        auto chunk = qv::mem::try_array<uint8_t>(calib_chunk_size);
        WriteStatus s = w.put_string(node, "QV_FILENAME_CALIB", calib_path);
        note(r.status, s);
        r.calib = CalibStatus::saved;
        if (!chunk) {
            QV_LOGE("_oni_record_calib", QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
            r.calib = CalibStatus::read_failed;
        }
        // A file of 1200000 bytes becomes chunks of 524288, 524288 and 151424. When the size is an
        // exact multiple of the chunk, one more read returns 0 and ends the loop without writing
        // an empty chunk.
        while (chunk && s == WriteStatus::ok) {
            const size_t n = std::fread(chunk.get(), 1, calib_chunk_size, f);
            if (n)
                note(r.status, s = w.put_general(node, "QV_FILEDATA_CALIB", chunk.get(), n));
            // A short count means either the end of the file or a read error, and only ferror
            // tells them apart.
            if (n < calib_chunk_size) {
                if (std::ferror(f))
                    r.calib = CalibStatus::read_failed;
                break;
            }
        }
        // Tested last, so a writer status other than ok takes precedence over read_failed; s
        // covers the file name as well as the chunks.
        if (s != WriteStatus::ok)
            r.calib = CalibStatus::not_written;
        std::fclose(f);
    }
    // The node is closed even after a failed property or calibration chunk.
    note(r.status, w.close_node(node));
    return r;
}

NodeDesc frame_node_desc(FrameNode which, const qvoro_frame_info_t &info, uint32_t fps) {
    NodeDesc d;
    d.width = info.width;
    d.height = info.height;
    d.bytes_per_pixel = 2;
    d.fps = fps;
    switch (which) {
    case FrameNode::depth:
        d.type = NODE_DEPTH;
        d.name = node_name_depth;
        d.pixel_format = 100;
        // Distances run to 60000 mm and the codes above it to 65500: other
        // writers size their 16zT table from this bound, and a smaller one
        // turns the frames they re-record into garbage.
        d.max_value = 65535;
        break;
    case FrameNode::ir:
        d.type = NODE_IR;
        d.name = node_name_ir;
        d.pixel_format = 203;
        d.max_value = 16384;
        break;
    case FrameNode::replay:
        d.type = NODE_DEPTH;
        d.name = node_name_replay;
        d.pixel_format = 101;
        d.max_value = 4096;
        // The height comes from the byte size at 2 bytes per pixel, so it covers all the raw rows
        // of a frame: 2457600 bytes at width 640 give 1920 rows, whatever info.height says. A zero
        // width gives 0 instead of a division by zero.
        d.height = info.width ? info.frame_size / info.width / 2 : 0;
        break;
    }
    return d;
}

WNode *add_frame_node(Writer &w, FrameNode which, const qvoro_frame_info_t &info, uint32_t fps,
                      uint32_t mod_freq) {
    WNode *n = w.add_node(frame_node_desc(which, info, fps));
    if (!n)
        return nullptr;
    // The first status other than ok stops the chain and gives null, so a returned node has its
    // full set of properties. Width and height are those of info, which for a replay node may
    // differ from the descriptor's height.
    WriteStatus s = w.put_int(n, "QV_FRAME_IMGW", info.width);
    if (s == WriteStatus::ok)
        s = w.put_int(n, "QV_FRAME_IMGH", info.height);
    if (s == WriteStatus::ok && which == FrameNode::replay)
        s = w.put_int(n, "QV_FRAME_FMT", info.frame_format);
    if (s == WriteStatus::ok)
        s = w.put_int(n, "QV_FRAME_FPS", fps);
    if (s == WriteStatus::ok && which == FrameNode::replay)
        s = w.put_int(n, "QV_FRAME_MOD_FREQ", mod_freq);
    return s == WriteStatus::ok ? n : nullptr;
}

WriteStatus put_frame_info(Writer &w, WNode *node, const qvoro_frame_info_t &info) {
    uint8_t b[frame_info_size];
    frame_info_to_bytes(info, b);
    return w.put_general(node, "QV_FRAME_INFO", b, sizeof b);
}

} // namespace qv::oni
