// Segment header layout, header check and payload word sum.
#include "stream/wire.h"

#include "base/bytes.h"
#include "stream/stream.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The records callers share with the library keep these layouts.
static_assert(sizeof(qv_stream_hdr_t) == 36);
// These offsets equal the literal ones in read_hdr and write_hdr. A field that moves stops the
// build here, and both functions must then follow.
static_assert(offsetof(qv_stream_hdr_t, sync) == 0);
static_assert(offsetof(qv_stream_hdr_t, sidx) == 2);
static_assert(offsetof(qv_stream_hdr_t, len) == 4);
static_assert(offsetof(qv_stream_hdr_t, frlen) == 8);
static_assert(offsetof(qv_stream_hdr_t, fridx) == 12);
static_assert(offsetof(qv_stream_hdr_t, frfmt) == 14);
static_assert(offsetof(qv_stream_hdr_t, attr0) == 16);
static_assert(offsetof(qv_stream_hdr_t, attr1) == 20);
static_assert(offsetof(qv_stream_hdr_t, attr2) == 24);
static_assert(offsetof(qv_stream_hdr_t, dsum) == 28);
static_assert(offsetof(qv_stream_hdr_t, flags0) == 32);
static_assert(offsetof(qv_stream_hdr_t, flags1) == 33);
static_assert(offsetof(qv_stream_hdr_t, hsum) == 34);
static_assert(sizeof(qv_stream_cfg_t) == 4);
static_assert(sizeof(qv_stream_state_t) == 40);
static_assert(offsetof(qv_stream_state_t, frames_dropped) == 12);
static_assert(offsetof(qv_stream_state_t, bytes_skipped) == 24);
static_assert(offsetof(qv_stream_state_t, reset_usec) == 36);
static_assert(sizeof(qv_stream_finfo_t) == 20);
static_assert(offsetof(qv_stream_finfo_t, fridx) == 4);
static_assert(offsetof(qv_stream_finfo_t, frfmt) == 6);
static_assert(offsetof(qv_stream_finfo_t, attr0) == 8);
static_assert(offsetof(qv_stream_finfo_t, attr2) == 16);

using qv::bytes::get_le16;
using qv::bytes::get_le32;
using qv::bytes::put_le16;
using qv::bytes::put_le32;

namespace qv::stream {

// Takes each field from its fixed wire offset, so the host's own struct layout and padding play no
// part. The caller must have all 36 bytes at hand, as no length is passed in.
void read_hdr(const uint8_t *p, qv_stream_hdr_t *out) {
    out->sync = get_le16(p + 0);
    out->sidx = get_le16(p + 2);
    out->len = get_le32(p + 4);
    out->frlen = get_le32(p + 8);
    out->fridx = get_le16(p + 12);
    out->frfmt = get_le16(p + 14);
    out->attr0 = get_le32(p + 16);
    out->attr1 = get_le32(p + 20);
    out->attr2 = get_le32(p + 24);
    out->dsum = get_le32(p + 28);
    out->flags0 = p[32];
    out->flags1 = p[33];
    out->hsum = get_le16(p + 34);
}

void write_hdr(const qv_stream_hdr_t &h, uint8_t *out) {
    put_le16(out + 0, h.sync);
    put_le16(out + 2, h.sidx);
    put_le32(out + 4, h.len);
    put_le32(out + 8, h.frlen);
    put_le16(out + 12, h.fridx);
    put_le16(out + 14, h.frfmt);
    put_le32(out + 16, h.attr0);
    put_le32(out + 20, h.attr1);
    put_le32(out + 24, h.attr2);
    put_le32(out + 28, h.dsum);
    out[32] = h.flags0;
    out[33] = h.flags1;
    put_le16(out + 34, h.hsum);
}

// The hash runs over wire bytes, so the header is written first with whatever hsum it held, then
// hashed, and the last two bytes are overwritten. Sync has to be set before that, since bytes 0
// and 1 are under the hash.
void seal_hdr(qv_stream_hdr_t *h, uint8_t *out) {
    h->sync = QV_STREAM_SYNC;
    write_hdr(*h, out);
    h->hsum = hash16(out, kHdrSumBytes, 0);
    put_le16(out + 34, h->hsum);
}

// The range tests come first and short-circuit, so the hash is computed just for headers whose
// fields are plausible. `h` must be decoded from this same `raw`: the hash is taken over one and
// compared with the hsum of the other.
bool hdr_accepted(const qv_stream_hdr_t &h, const uint8_t *raw) {
    return h.sync == QV_STREAM_SYNC && h.len >= 1 && h.len <= QV_STREAM_LEN_MAX && h.frlen >= 1 &&
           h.frlen <= QV_STREAM_FRLEN_MAX && h.frfmt < QV_STREAM_FRFMT_LIMIT &&
           h.hsum == hash16(raw, kHdrSumBytes, 0);
}

} // namespace qv::stream

namespace {

// Word sum of `nwords` words at `p`, copied to `dst` on the way when `dst`
// is set. Fused, every payload byte is read once instead of twice. Stores
// stay in the cache, since the frame is read again at fetch (streaming
// stores measured much slower).
[[gnu::always_inline]] inline uint32_t sum_words(uint8_t *dst, const uint8_t *p, size_t nwords) {
    // Unsigned addition wraps modulo 2^32 in any order, which is what lets the lanes below be
    // summed apart and joined at the end.
    uint32_t sum = 0;
    size_t i = 0;
#if defined(__GNUC__)
    // Vector lanes hold words in host order and match get_le32 on little-endian hosts only;
    // elsewhere the scalar loop at the end does all the work.
    if constexpr (std::endian::native == std::endian::little) {
        // Whole lines stored: a store across two lines costs two.
        if (dst && (reinterpret_cast<uintptr_t>(dst) & 3) == 0) {
            // Steps word by word to the next 64-byte boundary of `dst`: an address ending in 0x34
            // takes three words (0x34, 0x38, 0x3c). A `dst` off 4-byte alignment could never land
            // on a boundary this way, hence the test above.
            for (; i < nwords && (reinterpret_cast<uintptr_t>(dst + 4 * i) & 63); ++i) {
                sum += get_le32(p + 4 * i);
                memcpy(dst + 4 * i, p + 4 * i, 4);
            }
        }
        typedef uint32_t v16u __attribute__((vector_size(64)));
        v16u a{}, b{}, c{}, d{};
        for (; i + 64 <= nwords; i += 64) {
            const uint8_t *q = p + 4 * i;
            v16u x0, x1, x2, x3;
            // Loading through memcpy keeps this valid for a `p` of any alignment.
            memcpy(&x0, q, 64);
            memcpy(&x1, q + 64, 64);
            memcpy(&x2, q + 128, 64);
            memcpy(&x3, q + 192, 64);
            a += x0;
            b += x1;
            c += x2;
            d += x3;
            if (dst) {
                uint8_t *o = dst + 4 * i;
                memcpy(o, &x0, 64);
                memcpy(o + 64, &x1, 64);
                memcpy(o + 128, &x2, 64);
                memcpy(o + 192, &x3, 64);
            }
        }
        v16u t = a + b + c + d;
        for (int k = 0; k < 16; ++k)
            sum += t[k];
    }
#endif
    // Copies the tail in one go but leaves `i` alone, so the loop below still sums the same words.
    // For 100 words with no alignment steps, the vector loop takes 64 and the other 36 (144 bytes)
    // are copied here.
    if (dst && i < nwords)
        memcpy(dst + 4 * i, p + 4 * i, 4 * (nwords - i));
    for (; i < nwords; ++i)
        sum += get_le32(p + 4 * i);
    return sum;
}

uint32_t sum_words_baseline(uint8_t *dst, const uint8_t *p, size_t nwords) {
    return sum_words(dst, p, nwords);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Chosen at run time rather than through an ifunc, which sanitizer
// runtimes cannot resolve that early.
[[gnu::target("avx2")]] uint32_t sum_words_avx2(uint8_t *dst, const uint8_t *p, size_t nwords) {
    return sum_words(dst, p, nwords);
}
// The shared body is force-inlined, so it is compiled for this function's instruction set. It may
// run only after the CPU check in pick_sum.
[[gnu::target("avx512f")]] uint32_t sum_words_avx512(uint8_t *dst, const uint8_t *p,
                                                      size_t nwords) {
    return sum_words(dst, p, nwords);
}
#endif

using SumFn = uint32_t (*)(uint8_t *, const uint8_t *, size_t);

// Tests the widest set first, because a CPU with AVX-512 normally has AVX2 as well and would
// otherwise stop at the narrower one.
SumFn pick_sum() {
#if defined(__GNUC__) && defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        return sum_words_avx512;
    if (__builtin_cpu_supports("avx2"))
        return sum_words_avx2;
#endif
    return sum_words_baseline;
}

uint32_t run_sum(uint8_t *dst, const uint8_t *p, size_t nwords) {
    // Picked once, on the first call; initialisation of a local static is thread-safe.
    static const SumFn fn = pick_sum();
    return fn(dst, p, nwords);
}

} // namespace

namespace qv::stream {

uint32_t sum_le32(const uint8_t *p, size_t nwords) { return run_sum(nullptr, p, nwords); }

// `dst` needs room for 4 * nwords bytes and must not overlap `p`, since the copying is done with
// memcpy.
uint32_t copy_sum_le32(uint8_t *dst, const uint8_t *p, size_t nwords) {
    return run_sum(dst, p, nwords);
}

} // namespace qv::stream

// The low byte of the seed is the running sum and the high byte the sum of sums, so a result
// passed back as seed continues the hash over the next piece. Bytes 01 02 from seed 0 give s1 = 1,
// s2 = 1, then s1 = 3, s2 = 4, so 0x0403. Null or empty input returns the seed unchanged.
uint16_t qv::stream::hash16(const void *data, int32_t len, uint16_t seed) {
    if (len <= 0 || !data)
        return seed;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Sums reduced once per block instead of per byte; 64-bit sums cannot
    // overflow within a block of this size.
    constexpr int32_t kBlock = 1 << 16;
    uint64_t s1 = seed & 0xFFu, s2 = seed >> 8;
    while (len > 0) {
        int32_t n = len < kBlock ? len : kBlock;
        for (int32_t i = 0; i < n; ++i) {
            s1 += p[i];
            s2 += s1;
        }
        // After this both sums are at most 254, so each fits its byte of the result.
        s1 %= 255;
        s2 %= 255;
        p += n;
        len -= n;
    }
    return static_cast<uint16_t>(s2 << 8 | s1);
}
