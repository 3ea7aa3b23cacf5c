// The recording reader: opens a recording (this system's layout and the
// older one with 24-byte record headers), learns its nodes and properties,
// and hands out the frames of one node at a time, decoding 16zT frames.
//
// Recordings cut short (a writer that crashed or ran out of disk) open too:
// nodes whose node-added record is still provisional have no seek table and
// are read by scanning, and a record cut by the end of the file ends the
// recording. So does the end record, whatever follows it.
//
// Sizes declared in the file are checked against the file before anything
// is read or allocated, so a hostile file costs at most its own size.
// Diagnostics go to the library log. Not thread-safe: one thread at a time.
#pragma once

#include "record/oni_format.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qv::oni {

class Reader;

// A node of an open recording.
struct RNode {
    struct SeekEntry {
        uint64_t timestamp;  // microseconds
        uint64_t position;   // where writing of the frame began
    };
    bool valid = false;      // a node-added record was seen
    uint32_t id = 0;
    int32_t type = 0;
    Codec codec = Codec::none;
    uint8_t codec_chars[4] = {};
    uint32_t frames = 0;     // as declared; 0xFFFFFFFF while unfinished
    uint64_t min_timestamp = 0;
    uint64_t max_timestamp = 0;
    uint64_t seek_table_pos = 0;
    std::string name;
    uint32_t frames_read = 0; // since open, the last rewind or seek
    uint64_t after_added = 0; // file position after the node-added record
    bool has_seek_table = false;
    std::vector<SeekEntry> seek; // entries 1..n of the file's table
};

class Reader {
public:
    // Called for every property record parsed, while opening and while
    // reading frames. Integers (int64_t) and reals (double) arrive as a
    // pointer to the 8-byte value with size 8; a string with size = its
    // length + 1; general data as its bytes. Pointers live for the call.
    // cur_node() tells the property's node.
    using PropCallback = void (*)(Reader &reader, PropKind kind, const char *name,
                                  const void *value, size_t size, void *user);

    // Reads the header and the records up to the first frame of the last
    // node (or the end of a recording without frames). Null on any failure,
    // with a log line.
    static std::unique_ptr<Reader> open(const char *path, PropCallback cb = nullptr,
                                        void *user = nullptr);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Back to the first frame; every node's frames_read becomes 0.
    bool rewind();

    // The node's next frame into `dst` (`cap` bytes; 2-byte aligned for
    // 16zT nodes): the byte count, 0 at the end of the recording, for a frame
    // recorded without payload or one that cannot be decoded, -1 on a parse
    // error or bad arguments. Timestamp in milliseconds, frame number as
    // recorded.
    int64_t read_node(RNode *node, void *dst, size_t cap, uint64_t *timestamp_ms = nullptr,
                      uint32_t *frame_no = nullptr);

    // Frames of the node: its seek table's entries, or counted by a scan
    // when it has none. -1 for a node that is not valid.
    int64_t frame_count(RNode *node);
    // Time stamps (microseconds) of the node's first and last frame, from
    // its seek table or a scan (the node-added record's minimum is always 0).
    // False when the node has no frame.
    bool time_span(RNode *node, uint64_t *first_us, uint64_t *last_us);
    // Positions the reader so that the node's next read returns its frame
    // `index` (0-based), through the seek table or else a scan from the first
    // frame. Properties passed over are not delivered. False (position kept)
    // when there is no such frame.
    bool seek(RNode *node, uint32_t index);

    // Node of the record parsed last, or null.
    RNode *cur_node();
    // Node by id (1 .. max_node_id()), or null when absent or not valid.
    RNode *node(uint32_t id);
    // First valid node of that name, or null.
    RNode *find_node(const char *name);
    uint32_t max_node_id() const { return static_cast<uint32_t>(nodes_.size()); }
    bool old_format() const { return old_format_; }
    uint64_t file_size() const { return file_size_; }

private:
    Reader() = default;
    enum class Parse { record, end, error };
    enum class Mode { all, quiet };
    Parse parse(uint32_t data_of, Mode mode);
    Parse parse_body(size_t len, uint32_t data_of, Mode mode);
    bool load_seek_table(RNode &n);
    bool read_at(void *dst, size_t len);
    bool seek_to(uint64_t pos);
    const char *string_field(size_t &idx, size_t len);
    void deliver(PropKind kind, const char *name, const void *value, size_t size, Mode mode);

    std::FILE *file_ = nullptr;
    uint64_t file_size_ = 0;
    uint64_t pos_ = 0;
    bool old_format_ = false;
    size_t hdr_size_ = record_header_size;
    std::unique_ptr<uint8_t[]> buf_;
    size_t buf_size_ = 0;
    PropCallback cb_ = nullptr;
    void *user_ = nullptr;
    std::vector<RNode> nodes_;
    uint32_t added_seen_ = 0;
    uint64_t first_data_pos_ = 0;
    uint64_t preparse_end_ = 0;

    // The record parsed last.
    uint32_t rec_type_ = 0;
    uint32_t rec_node_ = 0;
    uint64_t rec_pos_ = 0;
    uint32_t rec_payload_ = 0;
    uint64_t rec_timestamp_ = 0;
    uint32_t rec_frame_no_ = 0;
    const uint8_t *rec_frame_ = nullptr;
};

} // namespace qv::oni
