// The recording writer: nodes, their properties and frames, appended as
// records to one file. Every record is assembled in one buffer and leaves in
// one write, so when a call returns its record is in the file whole: a
// recording cut short by a crash keeps every record written before. The
// header's node count follows the nodes as they are added.
//
// A failed write or seek stops the writer: the call that met it returns
// WriteStatus::failed (once) and logs why; later calls return stopped and
// touch nothing. What was written before stays readable.
//
// Not thread-safe: one thread at a time per writer and its nodes.
#pragma once

#include "record/oni_format.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::oni {

enum class WriteStatus : uint8_t {
    ok,      // written
    ignored, // a closed or missing node, or no data: nothing to write
    refused, // this value cannot be recorded (too large, not encodable); the writer goes on
    failed,  // the file refused a write or seek just now; the writer has stopped
    stopped, // the writer stopped earlier; nothing was written
};

// What a node records: its type and name, and for image streams the frame
// geometry its map-generator properties announce.
struct NodeDesc {
    int32_t type = 0;           // NodeType
    const char *name = nullptr; // null or empty: the type's default name
    uint32_t pixel_format = 0;  // 100, 101, 200..204, or 0 for none
    uint32_t max_value = 0;     // samples lie below it; low 16 bits size 16zT tables
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_pixel = 0;
    uint32_t fps = 0;
    Codec codec = Codec::none;  // frames stored raw or 16zT-encoded
};

// The default node name of a node type ("Device", "Depth", "Image", "IR",
// else "Invalid").
const char *default_node_name(int32_t type);

class Writer;

// A node of a writer. The writer owns it; the pointer stays valid until the
// writer is closed, closed nodes ignore further writes.
class WNode {
public:
    uint32_t id() const { return id_; }
    bool closed() const { return writer_ == nullptr; }
    uint32_t frame_count() const { return frames_; }
    const NodeDesc &desc() const { return desc_; }
    const std::string &name() const { return name_; }

private:
    friend class Writer;
    struct SeekEntry {
        uint64_t timestamp;
        uint64_t position;
    };
    Writer *writer_ = nullptr;
    NodeDesc desc_;
    std::string name_;
    uint32_t id_ = 0;
    uint32_t frames_ = 0;
    bool data_begun_ = false;
    uint64_t added_pos_ = 0;
    uint64_t last_frame_pos_ = 0;
    uint64_t last_timestamp_ = 0;
    std::unordered_map<std::string, uint64_t> prop_pos_;
    std::vector<SeekEntry> seek_;
};

class Writer {
public:
    // Creates (or truncates) the file and writes its header. Null when the
    // path is missing, memory runs out or the file cannot be created or
    // written (logged; a file already created stays on disk).
    static std::unique_ptr<Writer> open(const char *path);
    // Finishes the file as close() does.
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // A new node with its node-added record, its map-generator properties
    // (image nodes) and its state-ready record; the header is updated to
    // declare it. Null when all eight slots are used, memory runs out or the
    // writer has stopped (failed() tells the last from the others).
    WNode *add_node(const NodeDesc &desc);

    // One property record. Integer and real values are read as 8 bytes
    // (int64_t, double) and `size` is ignored; a string value is
    // NUL-terminated (cut to 255 characters) and `size` is ignored; a general
    // value is `size` bytes. A value whose record would not fit the record
    // buffer is refused with a log line.
    WriteStatus put_prop(WNode *node, PropKind kind, const char *name, const void *value,
                         size_t size);
    WriteStatus put_int(WNode *node, const char *name, int64_t v);
    WriteStatus put_real(WNode *node, const char *name, double v);
    WriteStatus put_string(WNode *node, const char *name, const char *v);
    WriteStatus put_general(WNode *node, const char *name, const void *data, size_t size);

    // One frame of `size` bytes; timestamp in microseconds, 0 for now. A
    // frame over max_payload bytes (after encoding) becomes a data record
    // without payload; a 16zT frame that cannot be encoded is refused.
    WriteStatus put_data(WNode *node, const void *data, size_t size, uint64_t timestamp_us);

    // Node-removed and seek-table records, then the node-added record
    // rewritten with the frame count, last timestamp and seek-table position.
    WriteStatus close_node(WNode *node);

    // Closes every node, writes the end record and the final header, closes
    // the file. Further calls on the writer do nothing. ok, or the status of
    // the first failure met on the way (failed), or stopped.
    WriteStatus close();

    bool failed() const { return failed_; }
    // Bytes written so far (the file position of the next record).
    uint64_t position() const { return pos_; }

private:
    Writer() = default;
    WriteStatus write_record(size_t len);
    // The record's first head_len bytes from the record buffer, then the payload.
    WriteStatus write_record(size_t head_len, const void *payload, size_t payload_len);
    WriteStatus write_at(uint64_t pos, const uint8_t *data, size_t len);
    WriteStatus fail(const char *what);
    WriteStatus write_header(uint32_t max_node_id);
    WriteStatus write_node_added(WNode &n, bool final_values, uint64_t seek_pos);
    WriteStatus put_map_properties(WNode &n);
    WriteStatus put_simple(WNode &n, RecordType type, uint64_t undo);

    std::FILE *file_ = nullptr;
    std::unique_ptr<uint8_t[]> buf_;
    uint64_t pos_ = 0;
    uint16_t max_id_ = 0;
    bool failed_ = false;
    std::unique_ptr<WNode> slots_[8];
};

} // namespace qv::oni
