// Builds camera streams byte by byte (the header is written field by field
// at its wire offsets, independently of the library's own writer) and feeds
// them to a parser in any chunking.
#pragma once

#include "qvoro.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// Frame content, a function of the frame index; it carries FB 98 pairs so
// payload that looked like a header start would show.
Bytes frame_data(uint16_t fridx, uint32_t frlen);
// Attribute words the builder gives every segment of a frame.
uint32_t frame_attr(uint16_t fridx, int word);

struct Seg {
    uint16_t sidx = 0;
    uint32_t frlen = 0;
    uint16_t fridx = 0;
    uint16_t frfmt = 7;
    uint32_t attr[3] = {};
    bool start = false;
    bool dsum = true;     // flags1 bit 0 with the payload's true sum
    Bytes payload;
    uint32_t len = 0;     // 0: payload size
    int hsum_delta = 0;   // added to the correct header sum
};

// Header (with a correct hsum unless told otherwise) followed by payload.
Bytes encode(const Seg &seg);
// Wrap-around sum of the payload's little-endian u32 words.
uint32_t word_sum(const Bytes &payload);

// A stream being built, the way a camera sends it: sidx counts up across
// the whole stream.
struct Stream {
    Bytes bytes;
    uint16_t next_sidx = 0;

    // Segments of one frame, of the given payload sizes (one segment when
    // empty). Tests may edit them before add().
    std::vector<Seg> frame(uint16_t fridx, uint32_t frlen, std::vector<uint32_t> parts = {});
    // One segment carrying `count` whole frames from `fridx` on.
    Seg multi(uint16_t fridx, uint32_t frlen, int count);
    Stream &add(const std::vector<Seg> &segs);
    Stream &add(const Seg &seg) { return add(std::vector<Seg>{seg}); }
    Stream &add_frame(uint16_t fridx, uint32_t frlen, std::vector<uint32_t> parts = {}) {
        return add(frame(fridx, frlen, std::move(parts)));
    }
    Stream &raw(const Bytes &b);
};

// Chunk sizes covering `total` bytes.
struct Chunking {
    std::string name;
    std::vector<size_t> sizes;
};
std::vector<Chunking> chunkings(size_t total);
// Chunk sizes ending exactly at the given stream offsets (then the rest).
std::vector<size_t> split_at(size_t total, std::vector<size_t> offsets);

struct Fetched {
    qv_stream_finfo_t info;
    Bytes data;
};

// Feeds `stream` in chunks of `sizes`; after every feed the parser's
// internal invariants must hold (a test failure names the chunk otherwise).
void feed(qv_stream_t *s, const Bytes &stream, const std::vector<size_t> &sizes);
// Takes every ready frame, one call per frame.
std::vector<Fetched> fetch_all(qv_stream_t *s);

} // namespace qvtest
