// 16zT encoder and decoder.
#include "record/codec_16zt.h"

#include "base/alloc.h"
#include "base/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qv::oni {

namespace {

// Codes the indices of samples 2, 3, ... after the first. With Count set
// nothing is stored and only the size is returned, so a block that might
// not fit is measured before a byte of it is written.
template <bool Count>
size_t code_indices(const uint16_t *in, size_t samples, const uint16_t *index_of, uint8_t *out) {
    size_t n = 0;
    auto put = [&](uint8_t b) {
        if constexpr (!Count)
            out[n] = b;
        ++n;
    };
    int prev = index_of[in[0]];
    bool pending = false;
    uint8_t high = 0;
    unsigned pairs = 0; // unchanged pairs not yet written
    // Must run before any other code byte goes out, because the waiting pairs come earlier in the
    // sample order.
    auto flush = [&] {
        if (pairs) {
            put(static_cast<uint8_t>(0xE0 + pairs));
            pairs = 0;
        }
    };
    for (size_t k = 1; k < samples; ++k) {
        const int i = index_of[in[k]];
        // Counted backwards: a falling index gives a positive d. Indices stay below 32768, so the
        // difference fits 16 bits.
        const int d = static_cast<int16_t>(prev - i);
        if (d >= -6 && d <= 6) {
            // Steps of -6 to 6 become nibbles 0 to 12, which leaves 0x0D and 0x0F free as markers
            // in the low half, and bytes from 0xE0 up for runs and escapes. Going from index 10 to
            // 8, d is 2 and the nibble 8.
            const auto nibble = static_cast<uint8_t>(d + 6);
            if (!pending) {
                high = static_cast<uint8_t>(nibble << 4);
                pending = true;
            } else {
                const auto b = static_cast<uint8_t>(high | nibble);
                pending = false;
                if (b == 0x66) {
                    if (++pairs == 15) {
                        put(0xEF);
                        pairs = 0;
                    }
                } else {
                    flush();
                    put(b);
                }
            }
        } else {
            flush();
            // A nibble still waiting shares its byte with the escape marker; without one the
            // marker takes a whole byte.
            put(pending ? static_cast<uint8_t>(high | 0x0F) : 0xFF);
            pending = false;
            if (d >= -63 && d <= 63) {
                // Gives 129 to 255. The set top bit tells the decoder this is a step, since the
                // first byte of an absolute index is at most 127.
                put(static_cast<uint8_t>(d + 192));
            } else {
                put(static_cast<uint8_t>(i >> 8));
                put(static_cast<uint8_t>(i));
            }
        }
        prev = i;
    }
    flush();
    // An odd nibble at the end is closed with 0x0D, so the decoder takes one sample from this
    // byte, not two.
    if (pending)
        put(static_cast<uint8_t>(high | 0x0D));
    return n;
}

} // namespace

// Marks the values that occur, numbers them, then writes the codes and after them the head: count,
// table, first index. Every check that can refuse comes before the first write to out.
int32_t zt_encode(const uint16_t *in, size_t in_bytes, uint8_t *out, size_t out_cap,
                  size_t *out_size, uint16_t m) {
    const size_t samples = in_bytes / 2;
    if (!in || !out || !out_size || samples == 0)
        return ZT_BAD_ARGS;
    // Scratch: the index of every value below m, then the table itself.
    const size_t slots = m ? m : 1;
    std::unique_ptr<uint16_t, decltype(&std::free)> scratch(
        static_cast<uint16_t *>(qv::mem::try_alloc((slots + zt_max_table) * sizeof(uint16_t))),
        &std::free);
    if (!scratch)
        return ZT_NO_MEMORY;
    uint16_t *index_of = scratch.get();
    uint16_t *values = index_of + slots;
    std::memset(index_of, 0, slots * sizeof(uint16_t));
    bool out_of_range = false;
    uint16_t lo = 0xFFFF, hi = 0;
    for (size_t k = 0; k < samples; ++k) {
        const uint16_t s = in[k];
        lo = std::min(lo, s);
        hi = std::max(hi, s);
        if (s >= m)
            out_of_range = true;
        else
            index_of[s] = 1;
    }
    if (out_of_range)
        return ZT_SAMPLE_RANGE;

    // Each marked value takes the next index, in ascending order.
    uint32_t distinct = 0;
    // Only the span from lo to hi can hold marks, and hi is below m here. Samples 500, 300, 500
    // give 300 the index 0 and 500 the index 1.
    for (uint32_t v = lo; v <= hi; ++v)
        if (index_of[v]) {
            // Checked before the store, as values has room for just zt_max_table entries.
            if (distinct == zt_max_table)
                return ZT_TABLE_TOO_LARGE;
            values[distinct] = static_cast<uint16_t>(v);
            index_of[v] = static_cast<uint16_t>(distinct++);
        }
    // Two bytes of count, two per table value, two for the first index: with 2 distinct values the
    // codes start at offset 8.
    const size_t head = 4 + 2 * size_t(distinct);
    size_t total;
    if (out_cap >= zt_bound(samples, distinct)) {
        total = head + code_indices<false>(in, samples, index_of, out + head);
    } else {
        // Might not fit: measure before a byte is written.
        total = head + code_indices<true>(in, samples, index_of, nullptr);
        if (total > out_cap)
            return ZT_OUTPUT_FULL;
        code_indices<false>(in, samples, index_of, out + head);
    }
    bytes::put_le16(out, static_cast<uint16_t>(distinct));
    for (uint32_t i = 0; i < distinct; ++i)
        bytes::put_le16(out + 2 + 2 * size_t(i), values[i]);
    bytes::put_le16(out + head - 2, index_of[in[0]]);
    *out_size = total;
    return ZT_OK;
}

int32_t zt_decode(const uint8_t *in, size_t in_bytes, uint16_t *out, size_t *io_bytes) {
    if (!in || !out || !io_bytes || in_bytes < 2)
        return ZT_BAD_ARGS;
    const size_t cap = *io_bytes / 2;
    const uint32_t n = bytes::get_le16(in);
    const size_t head = 4 + 2 * size_t(n);
    if (in_bytes < head)
        return ZT_TRUNCATED;
    const uint8_t *table = in + 2;
    const uint8_t *p = in + head;
    const uint8_t *const end = in + in_bytes;
    // Signed, as a step can take it below zero; the unsigned comparison in ZT_EMIT then refuses it
    // like an index past the table.
    int32_t idx = bytes::get_le16(in + head - 2);
    size_t k = 0;

#define ZT_EMIT()                                                                        \
    do {                                                                                 \
        if (static_cast<uint32_t>(idx) >= n)                                             \
            return ZT_BAD_INDEX;                                                         \
        if (k >= cap)                                                                    \
            return ZT_NO_ROOM;                                                           \
        out[k++] = bytes::get_le16(table + 2 * size_t(idx));                             \
    } while (0)
// A first byte from 0x80 up undoes the encoder's d + 192: 200 lowers idx by 8. Below 0x80 it is
// the high byte of an absolute index: 0x01 0x05 gives 261.
#define ZT_ESCAPE()                                                                      \
    do {                                                                                 \
        if (p == end)                                                                    \
            return ZT_TRUNCATED;                                                         \
        const uint8_t c = *p++;                                                          \
        if (c >= 0x80) {                                                                 \
            idx += 192 - c;                                                              \
        } else {                                                                         \
            if (p == end)                                                                \
                return ZT_TRUNCATED;                                                     \
            idx = c * 256 + *p++;                                                        \
        }                                                                                \
        ZT_EMIT();                                                                       \
    } while (0)

    // The first sample comes from the head. This also puts k at 1 or more, which the run branch
    // needs for out[k - 1]; an empty table is refused here.
    ZT_EMIT();
    while (p != end) {
        const uint8_t b = *p++;
        if (b < 0xE0) {
            const uint8_t low2 = b & 0x0F;
            // k never passes cap, so the subtraction cannot wrap. With one slot left, the slower
            // path below takes the byte and checks each sample.
            if (low2 < 0x0D && cap - k >= 2) {
                // Two nibble steps, the common byte: one check for both.
                const int32_t i1 = idx + 6 - (b >> 4);
                const int32_t i2 = i1 + 6 - low2;
                if (static_cast<uint32_t>(i1) >= n || static_cast<uint32_t>(i2) >= n)
                    return ZT_BAD_INDEX;
                out[k] = bytes::get_le16(table + 2 * size_t(i1));
                out[k + 1] = bytes::get_le16(table + 2 * size_t(i2));
                k += 2;
                idx = i2;
                continue;
            }
            idx += 6 - (b >> 4);
            ZT_EMIT();
            const uint8_t low = b & 0x0F;
            if (low == 0x0D)
                continue;
            if (low == 0x0F) {
                ZT_ESCAPE();
            } else {
                idx += 6 - low;
                ZT_EMIT();
            }
        } else if (b == 0xFF) {
            ZT_ESCAPE();
        } else {
            // Each count stands for two unchanged samples: 0xE3 repeats the last one 6 times. idx
            // stays as it is, so the next step starts from the same index.
            const size_t run = 2 * size_t(b - 0xE0);
            if (run > cap - k)
                return ZT_NO_ROOM;
            const uint16_t last = out[k - 1];
            for (size_t r = 0; r < run; ++r)
                out[k + r] = last;
            k += run;
        }
    }
#undef ZT_ESCAPE
#undef ZT_EMIT
    *io_bytes = 2 * k;
    return ZT_OK;
}

} // namespace qv::oni
