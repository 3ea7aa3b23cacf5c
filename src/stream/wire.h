// Bytes of the camera's segment stream: the 36-byte segment header, its
// Fletcher-16 check and the payload word sum. Shared by the parser and by
// whatever synthesises a stream (the replay transport, tests, benchmarks).
#pragma once

#include "qvoro.h"

#include <cstddef>
#include <cstdint>

namespace qv::stream {

constexpr size_t kHdrSize = QV_STREAM_HDR_SIZE;
// Bytes covered by hsum: everything before it.
constexpr size_t kHdrSumBytes = 34;

// Reads the 36 wire bytes at `p` into `out` (no checks).
void read_hdr(const uint8_t *p, qv_stream_hdr_t *out);
// Writes `h` as 36 wire bytes, fields as given.
void write_hdr(const qv_stream_hdr_t &h, uint8_t *out);
// Sets sync and hsum of `h` and writes it; for building streams.
void seal_hdr(qv_stream_hdr_t *h, uint8_t *out);

// A header is accepted when sync, hsum and the len, frlen and frfmt ranges
// all hold. `raw` are the header's wire bytes, `h` the same decoded.
bool hdr_accepted(const qv_stream_hdr_t &h, const uint8_t *raw);

// Wrap-around sum of `nwords` little-endian u32 words at `p` (any alignment).
uint32_t sum_le32(const uint8_t *p, size_t nwords);
// The same sum while copying the words to `dst`.
uint32_t copy_sum_le32(uint8_t *dst, const uint8_t *p, size_t nwords);

} // namespace qv::stream
