// How a capture is laid out in a recording: the Device node with the
// device's description and its calibration file, the frame nodes QV_DEPTH,
// QV_IR and QV_REPLAY with their properties, and the frame information
// written before each batch of raw frames. The replay side reads the same
// names back. Pure format: the caller supplies the device's values.
#pragma once

#include "qvoro.h"
#include "record/oni_writer.h"

#include <cstddef>
#include <cstdint>

namespace qv::oni {

inline constexpr const char *node_name_depth = "QV_DEPTH";
inline constexpr const char *node_name_ir = "QV_IR";
inline constexpr const char *node_name_replay = "QV_REPLAY";
inline constexpr const char *node_name_device = "Device";

// Size of the frame-information record as stored in "QV_FRAME_INFO".
inline constexpr size_t frame_info_size = 32;

// What the Device node tells about the camera.
struct DeviceInfo {
    const char *vendor = "";
    const char *product = "";
    const char *serial = "";
    uint64_t hw_id = 0;
    uint8_t version[8] = {};
};

enum class CalibStatus : uint8_t {
    saved,       // QV_FILENAME_CALIB and every QV_FILEDATA_CALIB chunk written
    no_file,     // the calibration file could not be opened: nothing written
    read_failed, // reading it (or memory for a chunk) failed part way
    not_written, // the writer refused or stopped
};

struct DeviceRecording {
    bool added = false;   // the node exists (false: nothing else was written)
    CalibStatus calib = CalibStatus::no_file;
    WriteStatus status = WriteStatus::ok; // first status other than ok, if any
};

// Adds the Device node, writes its properties and the calibration file named
// `calib_path` (null: none) in chunks, and closes the node.
DeviceRecording record_device(Writer &w, const DeviceInfo &dev, const char *calib_path);

enum class FrameNode : uint8_t { depth, ir, replay };

// The descriptor of a frame node for frames described by `info`.
NodeDesc frame_node_desc(FrameNode which, const qvoro_frame_info_t &info, uint32_t fps);

// Adds a frame node with its QV_FRAME_* properties; null as add_node.
WNode *add_frame_node(Writer &w, FrameNode which, const qvoro_frame_info_t &info, uint32_t fps,
                      uint32_t mod_freq);

// The frame-information record in its stored form, and back.
void frame_info_to_bytes(const qvoro_frame_info_t &info, uint8_t out[frame_info_size]);
qvoro_frame_info_t frame_info_from_bytes(const uint8_t in[frame_info_size]);

// "QV_FRAME_INFO" for the batch of raw frames that follows.
WriteStatus put_frame_info(Writer &w, WNode *node, const qvoro_frame_info_t &info);

} // namespace qv::oni
