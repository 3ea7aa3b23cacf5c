// Shared pieces of the frame-file unit: descriptor I/O that survives short
// transfers, the sample types, and the header each open file
// remembers for its load calls.
#pragma once

#include "base/bytes.h"

#include <cstddef>
#include <cstdint>

namespace qv::frame {

// Sample types a frame file can hold.
enum class Sample : uint8_t { none, u8, u16, u32, f32 };

inline int sample_bytes(Sample s) {
    switch (s) {
    case Sample::u8:
        return 1;
    case Sample::u16:
        return 2;
    case Sample::u32:
    case Sample::f32:
        return 4;
    default:
        return 0;
    }
}

// Kinds of frame file; each load function remembers its own header.
enum class Kind : uint8_t { raw, distance, gray };

// Geometry of the last header a load function parsed from a file. Zero
// width or height (or raw n) means there is none.
struct Geometry {
    int32_t w = 0, h = 0, n = 0;
    Sample type = Sample::none;
};

// A file opened through qvoro_file_open starts with no remembered headers;
// qvoro_file_close forgets them. Descriptors opened elsewhere get their
// entry on the first header they load.
void forget_file(int fd);
Geometry remembered(int fd, Kind kind);
void remember(int fd, Kind kind, const Geometry &g);

// Current offset, or -1 when the descriptor cannot tell.
int64_t position(int fd);
// Writes everything (retrying short writes); false when any byte is lost.
bool write_all(int fd, const void *buf, size_t len);
// Reads up to `len` bytes, stopping early only at the end of the file or on
// an error. Returns the bytes read, or -1 when an error came first.
int64_t read_full(int fd, void *buf, size_t len);

// Sample coding: the library's little-endian readers and writers.
using bytes::get_f32;
using bytes::get_le16;
using bytes::get_le32;
using bytes::put_f32;
using bytes::put_le16;
using bytes::put_le32;

} // namespace qv::frame
