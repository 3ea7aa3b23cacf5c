// Block loops of the distance and gray kernels, included by one unit per
// instruction set. Each block of pixels runs in stages (samples, phase,
// table lookup, distance) written as plain loops the compiler vectorises;
// the table lookups and the reference-plane reads are gathers with AVX2 and
// scalar without.
// Everything here has internal linkage, so the copies built for different
// processors never merge.
#pragma once

#include "base/bytes.h"
#include "drivers/epc/decode_steps.h"
#include "drivers/epc/kernel_frames.h"
#include "drivers/epc/kernels.h"
#include "qvoro.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace qv::epc::kern {
namespace {

constexpr int kBlock = 64;

inline uint16_t sample(const uint8_t *raw, size_t i) { return bytes::get_le16(raw + 2 * i); }

// Sample differences are signed 16-bit values.
inline int32_t sdiff(int32_t a, int32_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

inline uint32_t conf_of(int32_t x, int32_t y) {
    return (static_cast<uint32_t>(x * x) + static_cast<uint32_t>(y * y)) >> 2;
}

inline int32_t clip_hi(int32_t v) { return v > 4093; }
inline int32_t clip_lo(int32_t v) { return v < 2; }

// Square root from the float bit pattern (any non-negative float has its
// sign bit clear, so the pattern fits int32).
inline uint16_t fsqrt_f(float f) {
    const int32_t b = std::bit_cast<int32_t>(f);
    const float g = std::bit_cast<float>(((b - 0x800000) >> 1) + 0x20000000);
    return static_cast<uint16_t>(static_cast<int32_t>(g));
}
inline uint16_t fsqrt(int32_t c) { return fsqrt_f(static_cast<float>(c)); }

struct Lanes {
    alignas(64) int32_t x[kBlock];
    alignas(64) int32_t y[kBlock];
    alignas(64) int32_t clip[kBlock]; // 1: clipped
    alignas(64) uint32_t conf[kBlock]; // 0 where clipped
    alignas(64) int32_t ph[kBlock];
};

#if defined(__AVX2__)
// The arctangent table widened to 32 bits for the gather instructions.
inline const int32_t *wide_atan() {
    static const std::array<int32_t, ARCTAN2_LUT_NUM> t = [] {
        std::array<int32_t, ARCTAN2_LUT_NUM> w{};
        for (size_t k = 0; k < w.size(); ++k)
            w[k] = g_atan2_LUT[k];
        return w;
    }();
    return t.data();
}
#endif

#if defined(__AVX512F__)
// Entry q of the arctangent table (0 <= q < 4096) without a gather: a
// sixteen-lane gather costs as much as fifteen to twenty vector steps on
// some processors, whatever its mask. q + round(q * P(q^2 / 2^24)), with P
// a minimax fit of degree 7 to (atan(q / 4095) * 16384 / pi - q) / q,
// evaluated in float exactly as written here: this sequence of roundings
// gives all 4096 entries (a test compares every one).
inline __m512i atan_entry(__m512i q) {
    static constexpr float c[8] = {0x1.181d64p-2f,  -0x1.b2df4cp-2f, 0x1.046166p-2f,  -0x1.6b4d12p-3f,
                                   0x1.f7f706p-4f,  -0x1.2460a2p-4f, 0x1.c9871ap-6f,  -0x1.53911cp-8f};
    const __m512 qf = _mm512_cvtepi32_ps(q);
    const __m512 u = _mm512_mul_ps(_mm512_mul_ps(qf, qf), _mm512_set1_ps(0x1p-24f));
    __m512 p = _mm512_set1_ps(c[7]);
    for (int k = 6; k >= 0; --k)
        p = _mm512_fmadd_ps(p, u, _mm512_set1_ps(c[k]));
    const __m512i frac = _mm512_cvt_roundps_epi32(_mm512_mul_ps(qf, p), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm512_add_epi32(q, frac);
}
#endif

// ph = (phase15(x, y) + add) mod 32768 for |x|, |y| <= 32768. The quotient
// (c * 4096) / a comes from a float division: with c * 4096 <= 2^28 and
// a <= 65536 both operands are exact, the rounded quotient is at least the
// true one's integer part k and at most k + 1 (both representable, below
// 4097), and one multiplication tells which (checked for every c < a <=
// 65536).
[[gnu::always_inline]] inline void phase_block(Lanes &L, int n, int32_t add) {
    alignas(64) int32_t base[kBlock], idx[kBlock];
    // Branch-free (masks of all ones) so the loop vectorises.
    for (int i = 0; i < n; ++i) {
        const int32_t x = L.x[i], y = L.y[i];
        const int32_t neg = -(x < 0);
        int32_t a = (y ^ neg) - neg; // x < 0: -y, else y
        int32_t c = (x ^ neg) - neg; // |x|
        int32_t b = 8192 + (neg & 16384);
        const int32_t up = -(a > 0);
        const int32_t a2 = (a & up) | (c & ~up);
        const int32_t c2 = (c & up) | (-a & ~up);
        b -= up & 8192;
        const int32_t ge = -(c2 >= a2);
        a = a2 + (c2 & ge);
        c = c2 - (a2 & ge);
        b += ge & 4096;
        // x = 0: a straight 16384 or 0 (the table's entry 0 is 0).
        const int32_t zero = -(x == 0);
        a = (a & ~zero) | (zero & 1);
        c &= ~zero;
        b = (b & ~zero) | (zero & -(y < 0) & 16384);
        const int32_t num = c * 4096;
        int32_t q = static_cast<int32_t>(static_cast<float>(num) / static_cast<float>(a));
        q -= q * a > num;
        idx[i] = q;
        base[i] = b + 16384 + add;
    }
    int i = 0;
#if defined(__AVX2__)
    const int32_t *wide = wide_atan();
#if defined(__AVX512F__)
    for (; i + 16 <= n; i += 16) {
        const __m512i v = atan_entry(_mm512_load_si512(idx + i));
        const __m512i b = _mm512_load_si512(base + i);
        _mm512_store_si512(L.ph + i, _mm512_and_si512(_mm512_add_epi32(b, v), _mm512_set1_epi32(32767)));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_i32gather_epi32(wide, _mm256_load_si256(reinterpret_cast<const __m256i *>(idx + i)), 4);
        const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(base + i));
        _mm256_store_si256(reinterpret_cast<__m256i *>(L.ph + i),
                           _mm256_and_si256(_mm256_add_epi32(b, v), _mm256_set1_epi32(32767)));
    }
#endif
    for (; i < n; ++i)
        L.ph[i] = (base[i] + g_atan2_LUT[idx[i]]) & 32767;
}

// --- filling the lanes from the samples ----------------------------------------

// Phase inputs x, y and the clip flag of lane i; the confidence comes from
// x and y unless other differences are given.
inline void put(Lanes &L, int i, int32_t x, int32_t y, int32_t clip, int32_t cx, int32_t cy) {
    L.x[i] = x;
    L.y[i] = y;
    L.clip[i] = clip;
    L.conf[i] = conf_of(cx, cy) & static_cast<uint32_t>(clip - 1);
}
inline void put(Lanes &L, int i, int32_t x, int32_t y, int32_t clip) { put(L, i, x, y, clip, x, y); }

// Four planes; sample i of plane m is raw sample m * np + i.
struct Planes {
    const uint8_t *raw;
    size_t np;
    uint16_t at(int m, size_t i) const { return sample(raw, m * np + i); }
};

[[gnu::always_inline]] inline void fill_four(Lanes &L, const Planes &P, size_t i0, int n) {
    for (int i = 0; i < n; ++i) {
        const int32_t p0 = P.at(0, i0 + i), p1 = P.at(1, i0 + i), p2 = P.at(2, i0 + i),
                      p3 = P.at(3, i0 + i);
        // Never clipped: no flag to store.
        L.x[i] = sdiff(p3, p1);
        L.y[i] = sdiff(p2, p0);
        L.conf[i] = conf_of(L.x[i], L.y[i]);
    }
}

// Four IMX planes: signed samples, x = P3 - P2 and y = P1 - P0; never
// clipped.
struct ImxPlanes {
    const uint8_t *raw;
    size_t np;
    int32_t at(int m, size_t i) const { return imx_sample(raw + 2 * (m * np + i)); }
};

[[gnu::always_inline]] inline void fill_imx_four(Lanes &L, const ImxPlanes &P, size_t i0, int n) {
    for (int i = 0; i < n; ++i) {
        const int32_t p0 = P.at(0, i0 + i), p1 = P.at(1, i0 + i), p2 = P.at(2, i0 + i),
                      p3 = P.at(3, i0 + i);
        L.x[i] = p3 - p2;
        L.y[i] = p1 - p0;
        L.conf[i] = conf_of(L.x[i], L.y[i]);
    }
}

// Sport mode, uncalibrated: the planes used depend on the frequency.
[[gnu::always_inline]] inline void fill_sport_nocal(Lanes &L, const Planes &P, size_t i0, int n, int pick) {
    const int mx = pick == 0 ? 2 : (pick == 1 ? 3 : 1), my = mx - 1;
    for (int i = 0; i < n; ++i) {
        const int32_t p0 = P.at(0, i0 + i), p1 = P.at(1, i0 + i);
        put(L, i, sdiff(2048, P.at(mx, i0 + i)), sdiff(2048, P.at(my, i0 + i)),
            std::min(p0, p1) == 0 || std::max(p0, p1) == 4095);
    }
}

[[gnu::always_inline]] inline void fill_sport_cal(Lanes &L, const Planes &P, size_t i0, int n) {
    for (int i = 0; i < n; ++i) {
        const int32_t p0 = P.at(0, i0 + i), p1 = P.at(1, i0 + i), p2 = P.at(2, i0 + i),
                      p3 = P.at(3, i0 + i);
        // The confidence comes from the other two differences here.
        put(L, i, sdiff(2048, p2), sdiff(2048, p1),
            clip_lo(p0) | clip_lo(p1) | clip_lo(p2) | clip_lo(p3) | clip_hi(p0) | clip_hi(p1) |
                clip_hi(p2) | clip_hi(p3),
            sdiff(p2, p0), sdiff(p3, p1));
    }
}

// Row pairs: samples of pair k start at `cur`, those of pair k + 1 at `nxt`
// (raw sample indices); `odd` is the parity of k.
struct Pairs {
    const uint8_t *raw;
    size_t np;  // samples per plane
    size_t cur; // first sample of pair k in plane 0
    size_t nxt;
    bool odd;
};

template <bool Calibrated>
[[gnu::always_inline]] inline void fill_four_pairs(Lanes &L, const Pairs &R, size_t p0, int n) {
    const uint16_t m = Calibrated ? 0xFFFF : 0xFFF;
    for (int i = 0; i < n; ++i) {
        const size_t p = p0 + i;
        const int32_t a0 = sample(R.raw, R.cur + p) & m, a1 = sample(R.raw, R.np + R.cur + p) & m;
        const int32_t b0 = sample(R.raw, R.nxt + p) & m, b1 = sample(R.raw, R.np + R.nxt + p) & m;
        const int32_t dk = sdiff(a1, a0), dn = sdiff(b1, b0);
        const int32_t clip =
            Calibrated ? clip_lo(a0) | clip_lo(a1) | clip_lo(b0) | clip_lo(b1) | clip_hi(a0) | clip_hi(a1) |
                             clip_hi(b0) | clip_hi(b1)
                       : std::min(std::min(a0, a1), std::min(b0, b1)) == 0 || a0 == 4095 || a1 == 4095 ||
                             b0 == 4095 || b1 == 4095;
        put(L, i, R.odd ? dk : dn, R.odd ? dn : dk, clip);
    }
}

// `Judge` false: no sample counts as clipped (the IMX calibrated kernel).
template <bool Calibrated, bool Judge = true>
[[gnu::always_inline]] inline void fill_two_pairs(Lanes &L, const Pairs &R, size_t p0, int n) {
    for (int i = 0; i < n; ++i) {
        const size_t p = p0 + i;
        const int32_t s = sample(R.raw, R.cur + p), t = sample(R.raw, R.nxt + p);
        const int32_t dk = sdiff(2048, s), dn = sdiff(2048, t);
        const int32_t clip = !Judge ? 0
                             : Calibrated ? clip_lo(s) | clip_lo(t) | clip_hi(s) | clip_hi(t)
                                          : std::min(s, t) == 0 || std::max(s, t) == 4095;
        put(L, i, R.odd ? dk : dn, R.odd ? dn : dk, clip);
    }
}

// --- phase to distance -----------------------------------------------------------

// Products wrap instead of overflowing; the 32-bit paths are only taken
// when nothing can wrap, so both widths give the same values.
template <class I>
inline I mulw(I a, I b) {
    using U = std::make_unsigned_t<I>;
    return static_cast<I>(static_cast<U>(a) * static_cast<U>(b));
}

template <class I>
inline I wrap(I d, I range) {
    return d < 0 ? d + range : (d > range ? d - range : d);
}

template <class I, bool Mode4>
[[gnu::always_inline]] inline void nocal_finish(const Lanes &L, int n, const NoCalConst &c, uint16_t *dst, uint32_t *conf) {
    const I range = static_cast<I>(c.range), scale = static_cast<I>(c.scale_um);
    const I q = static_cast<I>(c.q), o = static_cast<I>(c.o), l = static_cast<I>(c.l),
            k = static_cast<I>(c.k);
    for (int i = 0; i < n; ++i) {
        const I d1 = mulw<I>(L.ph[i], range) / 32768;
        const I d2 = Mode4 ? mulw(d1, q) / 32768 : mulw(scale, d1) / 1000;
        const I d = wrap<I>(k + mulw(l, d2 + o) / 32768, range);
        dst[i] = !Mode4 && L.clip[i] ? 65500 : static_cast<uint16_t>(d); // 4-DCS: never clipped
        conf[i] = L.conf[i];
    }
}

// Float to int32 with out-of-range values (and NaN) pinned to the ends.
inline int32_t trunc_pin(float v) {
    v = v >= -2147483520.0f ? v : -2147483520.0f;
    v = v <= 2147483520.0f ? v : 2147483520.0f;
    return static_cast<int32_t>(v);
}

template <class I>
void cal_distance(const int32_t *pos, int n, const CalConst &c, uint16_t *dst) {
    const I range = static_cast<I>(c.range), l = static_cast<I>(c.l), k = static_cast<I>(c.k),
            u = static_cast<I>(c.u);
    for (int i = 0; i < n; ++i) {
        const I d1 = mulw<I>(pos[i], range) / 32768;
        dst[i] = static_cast<uint16_t>(wrap<I>(k + mulw(l, d1 + u) / 32768, range));
    }
}

// Places each phase between the pixel's reference planes; p0 is the block's
// first sample position in the planes.
[[gnu::always_inline]] inline void cal_finish(const Lanes &L, int n, const CalConst &c, size_t p0, uint16_t *dst, uint32_t *conf) {
    alignas(64) int32_t q[kBlock], j[kBlock], a[kBlock], b[kBlock], pos[kBlock];
    for (int i = 0; i < n; ++i) {
        q[i] = static_cast<int32_t>(static_cast<float>(L.ph[i]) - c.t);
        float jf = static_cast<float>(q[i] - c.mean_first) * c.s;
        jf = jf >= -1.0f ? jf : -1.0f; // NaN too
        jf = jf <= static_cast<float>(c.last + 1) ? jf : static_cast<float>(c.last + 1);
        const int32_t ji = static_cast<int32_t>(jf);
        j[i] = ji > c.last ? c.last : (ji < 0 ? 0 : ji);
    }
    int g0 = 0; // first lane the scalar reads take
#if defined(__AVX2__)
    // Eight neighbours usually share their planes: two plain loads. Else
    // 32-bit gathers ending at each sample (its high half on this
    // little-endian processor): the word before a plane's first sample is
    // its header, so no read leaves the payload.
    const int *g = reinterpret_cast<const int *>(c.planes - 1);
    const __m256i stride = _mm256_set1_epi32(static_cast<int>(c.stride));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (; g0 + 8 <= n; g0 += 8) {
        const __m256i jv = _mm256_load_si256(reinterpret_cast<const __m256i *>(j + g0));
        const __m256i j0 = _mm256_broadcastd_epi32(_mm256_castsi256_si128(jv));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(jv, j0)) == -1) {
            const uint16_t *s = c.planes + static_cast<size_t>(j[g0]) * c.stride + p0 + g0;
            _mm256_store_si256(reinterpret_cast<__m256i *>(a + g0),
                               _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s))));
            _mm256_store_si256(reinterpret_cast<__m256i *>(b + g0),
                               _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + c.stride))));
            continue;
        }
        const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(jv, stride),
                                            _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(p0 + g0)), lane));
        _mm256_store_si256(reinterpret_cast<__m256i *>(a + g0), _mm256_srli_epi32(_mm256_i32gather_epi32(g, at, 2), 16));
        _mm256_store_si256(reinterpret_cast<__m256i *>(b + g0),
                           _mm256_srli_epi32(_mm256_i32gather_epi32(g, _mm256_add_epi32(at, stride), 2), 16));
    }
#endif
    for (int i = g0; i < n; ++i) {
        const uint16_t *s = c.planes + static_cast<size_t>(j[i]) * c.stride + p0 + i;
        a[i] = s[0];
        b[i] = s[c.stride];
    }
    int32_t lo = 0, hi = 0;
    for (int i = 0; i < n; ++i) {
        // Equal neighbours (den 0) give the distance of plane j.
        const int32_t den = b[i] - a[i], dz = -(den == 0);
        float t = static_cast<float>((q[i] - a[i]) & ~dz) * c.r / static_cast<float>(den | (dz & 1));
        t = t + static_cast<float>(j[i]) * c.r;
        t = t + c.box_ph;
        pos[i] = trunc_pin(t);
        lo = std::min(lo, pos[i]);
        hi = std::max(hi, pos[i]);
    }
    if (-int64_t(lo) <= c.pos_lim && int64_t(hi) <= c.pos_lim)
        cal_distance<int32_t>(pos, n, c, dst);
    else
        cal_distance<int64_t>(pos, n, c, dst);
    memcpy(conf, L.conf, size_t(n) * sizeof *conf);
}

// --- frame loops -------------------------------------------------------------------

// Runs fill, phase and finish over `count` positions from `first`; finish
// gets the block's position and where its output goes, from `out`.
template <class Fill, class Finish>
void blocks(size_t first, size_t count, int32_t add, Fill fill, Finish finish, size_t out) {
    Lanes L;
    // Whole blocks with a constant count (loops without remainders), then
    // the rest.
    size_t o = 0;
    for (; o + kBlock <= count; o += kBlock) {
        fill(L, first + o, kBlock);
        phase_block(L, kBlock, add);
        finish(L, first + o, kBlock, out + o);
    }
    if (o < count) {
        const int n = static_cast<int>(count - o);
        fill(L, first + o, n);
        phase_block(L, n, add);
        finish(L, first + o, n, out + o);
    }
}

// The post step of one finished image row.
inline void post_row(const Frame &f, size_t at) {
    const RowPost &p = *f.rows;
    if (p.amp == 1)
        amp_rows_plain(f.dst + at, f.conf + at, f.w, p.band, p.rejected);
    else if (p.amp == 2)
        amp_rows_masked(f.dst + at, f.conf + at, p.mask + at, f.w, p.band, p.rejected);
}

// The plane arrangements: the whole frame at once in raw order, or row by
// row into image order with the post step after each row.
template <class Fill, class Finish>
void plane_blocks(const Frame &f, int32_t add, Fill fill, Finish finish) {
    if (!f.rows)
        return blocks(0, size_t(f.w) * f.h, add, fill, finish, 0);
    for (uint32_t r = 0; r < f.h; ++r) {
        const size_t at = size_t(image_row(r, f.h)) * f.w;
        blocks(size_t(r) * f.w, f.w, add, fill, finish, at);
        post_row(f, at);
    }
}

// Row pairs k = 0 .. h/2 - 2 from pairs k and k + 1, then the last pair as a
// copy of the one before it (the height is even and at least 4).
template <class PairFn>
void each_pair(const Frame &f, size_t np, PairFn fn) {
    const size_t pair = 2 * size_t(f.w), pairs = f.h / 2;
    for (size_t k = 0; k + 1 < pairs; ++k)
        fn(Pairs{f.raw, np, k * pair, (k + 1) * pair, (k & 1) != 0});
    const size_t last = (pairs - 1) * pair, prev = last - pair;
    if (f.dst)
        memcpy(f.dst + last, f.dst + prev, pair * sizeof *f.dst);
    if (f.conf)
        memcpy(f.conf + last, f.conf + prev, pair * sizeof *f.conf);
}

// Every arrangement through fill, phase and `finish`; `sport_pick` chooses
// the planes of the uncalibrated sport mode.
template <bool Calibrated, class Finish>
void frame_blocks(const Frame &f, Arr arr, int sport_pick, Finish finish) {
    const size_t np = size_t(f.w) * f.h;
    const Planes P{f.raw, np};
    switch (arr) {
    case Arr::four:
        plane_blocks(f, 0, [&](Lanes &L, size_t i0, int n) { fill_four(L, P, i0, n); }, finish);
        break;
    case Arr::imx_four: {
        const ImxPlanes I{f.raw, np};
        blocks(0, np, 0, [&](Lanes &L, size_t i0, int n) { fill_imx_four(L, I, i0, n); }, finish, 0);
        break;
    }
    case Arr::sport: {
        const int32_t add = Calibrated || sport_pick == 0 ? 8192 : (sport_pick == 1 ? 16384 : 0);
        plane_blocks(f, add,
               [&](Lanes &L, size_t i0, int n) {
                   if constexpr (Calibrated)
                       fill_sport_cal(L, P, i0, n);
                   else
                       fill_sport_nocal(L, P, i0, n, sport_pick);
               },
               finish);
        break;
    }
    case Arr::four_pairs:
    case Arr::two_pairs:
    case Arr::imx_two_pairs:
        each_pair(f, np, [&](const Pairs &R) {
            blocks(R.cur, 2 * size_t(f.w), 0,
                   [&](Lanes &L, size_t i0, int n) {
                       if (arr == Arr::four_pairs)
                           fill_four_pairs<Calibrated>(L, R, i0 - R.cur, n);
                       else if (arr == Arr::two_pairs)
                           fill_two_pairs<Calibrated>(L, R, i0 - R.cur, n);
                       else
                           fill_two_pairs<Calibrated, false>(L, R, i0 - R.cur, n);
                   },
                   finish, R.cur);
        });
        break;
    }
}

#if defined(__AVX512F__)
// The AVX-512 four-plane paths, written with the steps above.
} // namespace
} // namespace qv::epc::kern
#include "drivers/epc/four_avx512.h"
namespace qv::epc::kern {
namespace {
#endif

void nocalib_frame(const Frame &f, const NoCalConst &c, Arr arr) {
#if defined(__AVX512F__)
    if ((arr == Arr::four || arr == Arr::imx_four) && c.narrow && c.range >= 0)
        return v16::four_frame(f, arr, v16::NoCal(c));
#endif
    const bool four = arr == Arr::four || arr == Arr::imx_four;
    frame_blocks<false>(f, arr, c.sport_pick, [&](const Lanes &L, size_t, int n, size_t out) {
        if (c.narrow)
            four ? nocal_finish<int32_t, true>(L, n, c, f.dst + out, f.conf + out)
                 : nocal_finish<int32_t, false>(L, n, c, f.dst + out, f.conf + out);
        else
            four ? nocal_finish<int64_t, true>(L, n, c, f.dst + out, f.conf + out)
                 : nocal_finish<int64_t, false>(L, n, c, f.dst + out, f.conf + out);
    });
}

template <class I>
void phase_run(const Frame &f, const PhaseConst &c) {
    const size_t n = size_t(f.w) * f.h;
    const I range = static_cast<I>(c.range), scale = static_cast<I>(c.scale_um),
            o = static_cast<I>(c.o);
    for (size_t i = 0; i < n; ++i) {
        const I ph = (static_cast<I>(sample(f.raw, i)) + 16384) & 32767;
        f.dst[i] = static_cast<uint16_t>(wrap<I>(o + mulw(scale, mulw(ph, range) / 32768) / 1000, range));
        f.conf[i] = 65536;
    }
}

void phase_frame(const Frame &f, const PhaseConst &c) {
    if (c.narrow)
        phase_run<int32_t>(f, c);
    else
        phase_run<int64_t>(f, c);
}

void calib_frame(const Frame &f, const CalConst &c, Arr arr) {
#if defined(__AVX512F__)
    if (arr == Arr::four || arr == Arr::imx_four)
        return v16::four_frame(f, arr, v16::Cal(c));
#endif
    frame_blocks<true>(f, arr, 0, [&](const Lanes &L, size_t i0, int n, size_t out) {
        cal_finish(L, n, c, i0, f.dst + out, f.conf + out);
    });
}

// --- gray ------------------------------------------------------------------------

inline int32_t clipped12(int32_t v) { return (v == 0) | (v == 4095); }
// g, or 0 when `clipped` (0 or 1) is set; written as a mask so loops vectorise.
inline uint16_t unless(int32_t clipped, uint16_t g) { return static_cast<uint16_t>(g & (clipped - 1)); }

void gray_frame(uint16_t *out, const uint8_t *raw, uint32_t w, uint32_t h, Arr arr) {
    const size_t np = size_t(w) * h;
    const Planes P{raw, np};
    switch (arr) {
    case Arr::four:
        for (size_t i = 0; i < np; ++i) {
            const int32_t p0 = P.at(0, i) & 0xFFF, p1 = P.at(1, i) & 0xFFF, p2 = P.at(2, i) & 0xFFF,
                          p3 = P.at(3, i) & 0xFFF;
            const int32_t x = p3 - p1, y = p2 - p0;
            const uint16_t g = fsqrt((x * x + y * y) >> 2);
            out[i] = unless(clipped12(p0) | clipped12(p1) | clipped12(p2) | clipped12(p3), g);
        }
        break;
    case Arr::imx_four: {
        const ImxPlanes I{raw, np};
        for (size_t i = 0; i < np; ++i) {
            const int32_t x = I.at(1, i) - I.at(0, i), y = I.at(3, i) - I.at(2, i);
            out[i] = fsqrt((x * x + y * y) >> 2);
        }
        break;
    }
    case Arr::imx_two_pairs: // no gray of its own (see imx_calc_gray)
        break;
    case Arr::sport:
        for (size_t i = 0; i < np; ++i) {
            const int32_t p0 = P.at(0, i) & 0xFFF, p1 = P.at(1, i) & 0xFFF;
            const int32_t x = 2048 - p1, y = 2048 - p0;
            const uint16_t g = fsqrt((x * x + y * y) >> 2);
            out[i] = unless(clipped12(p0) | clipped12(p1), g);
        }
        break;
    case Arr::four_pairs:
    case Arr::two_pairs:
        each_pair(Frame{raw, out, nullptr, w, h, nullptr}, np, [&](const Pairs &R) {
            const size_t n = 2 * size_t(w);
            if (arr == Arr::four_pairs) {
                for (size_t p = 0; p < n; ++p) {
                    const int32_t a0 = sample(raw, R.cur + p) & 0xFFF,
                                  a1 = sample(raw, np + R.cur + p) & 0xFFF;
                    const int32_t b0 = sample(raw, R.nxt + p) & 0xFFF,
                                  b1 = sample(raw, np + R.nxt + p) & 0xFFF;
                    const int32_t x = b1 - b0, y = a1 - a0;
                    out[R.cur + p] = unless(clipped12(a0) | clipped12(a1) | clipped12(b0) | clipped12(b1),
                                            fsqrt((x * x + y * y) >> 2));
                }
            } else {
                for (size_t p = 0; p < n; ++p) {
                    const int32_t a = sample(raw, R.cur + p) & 0xFFF, b = sample(raw, R.nxt + p) & 0xFFF;
                    const int32_t x = 2048 - a, y = 2048 - b;
                    out[R.cur + p] = unless(clipped12(a) | clipped12(b), fsqrt((x * x + y * y) >> 2));
                }
            }
        });
        break;
    }
}

void sqrt_frame(uint16_t *out, const uint32_t *c, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = fsqrt_f(static_cast<float>(c[i]));
}

void window_run(uint16_t *img, size_t n, uint16_t top) {
    for (size_t p = 0; p < n; ++p) { // a select, so the loop vectorises
        const uint16_t v = img[p];
        img[p] = v <= kWindowCap && (v <= kWindowLow || v > top) ? kRejected : v;
    }
}

constexpr LoopSet kLoops{nocalib_frame, phase_frame, calib_frame, gray_frame, sqrt_frame, window_run};

} // namespace
} // namespace qv::epc::kern
