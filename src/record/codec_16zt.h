// 16zT: the lossless codec for frames of 16-bit samples inside recordings.
// Each sample becomes its index in a table of the frame's distinct values;
// the indices are coded by differences (nibbles, run bytes, escapes). Both
// calls stay inside the buffers they are given. docs/recordings.md has the
// block layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::oni {

// Status results. 0, 1, 4 and 5 are the codec's classic codes; the others
// are refusals of input that the classic codec left undefined. A refusal
// writes nothing to the output.
enum ZtStatus : int32_t {
    ZT_OK = 0,
    ZT_NO_MEMORY = 1,        // encoder: the scratch table could not be allocated
    ZT_BAD_ARGS = 4,         // a buffer is missing, no samples, or a block under 2 bytes
    ZT_NO_ROOM = 5,          // decoder: the samples do not fit the output capacity
    ZT_SAMPLE_RANGE = 6,     // encoder: a sample at or above the table size M
    ZT_TABLE_TOO_LARGE = 7,  // encoder: more than 32,768 distinct values
    ZT_OUTPUT_FULL = 8,      // encoder: the block would not fit the output capacity
    ZT_BAD_INDEX = 9,        // decoder: an index at or above the block's table size
    ZT_TRUNCATED = 10,       // decoder: the table or a code runs past the block
};

// Most table entries a block can hold (absolute indices are 15-bit).
inline constexpr uint32_t zt_max_table = 32768;

// Largest block `samples` samples with `distinct` values can encode to.
inline size_t zt_bound(size_t samples, size_t distinct) {
    return samples ? 4 + 2 * distinct + 3 * (samples - 1) + 1 : 0;
}

// Encodes in_bytes / 2 samples (a trailing odd byte is ignored); every sample
// must be below `m`. The block goes to `out` (out_cap bytes); its size to
// *out_size.
int32_t zt_encode(const uint16_t *in, size_t in_bytes, uint8_t *out, size_t out_cap,
                  size_t *out_size, uint16_t m);

// Decodes the block of in_bytes bytes into `out`. *io_bytes is the output
// capacity in bytes on entry (rounded down to whole samples) and the decoded
// size on success; it is left alone on failure.
int32_t zt_decode(const uint8_t *in, size_t in_bytes, uint16_t *out, size_t *io_bytes);

} // namespace qv::oni
