// Integer 3 x 3 / 5 x 5 neighbourhood kernels (box, flying pixel, binomial,
// hole fill), written as plain loops the compiler vectorises: interior
// pixels run without clamping, border pixels clamp their column indices.
// Built once for the baseline and once for AVX2; flying pixels also have an
// AVX-512 form below.
//
// Included by more than one unit with different instruction sets: keep
// everything here internal to the including unit.
#pragma once

#include "imgproc/filters.h"
#include "imgproc/simd_u16.h"

#include <cstddef>
#include <cstdint>

namespace {

// Three clamped rows of a 3 x 3 window.
struct Rows3 {
    const uint16_t *t, *m, *b;
};

inline Rows3 rows3(const uint16_t *img, int w, int h, int y) {
    return {img + size_t(y > 0 ? y - 1 : 0) * w, img + size_t(y) * w,
            img + size_t(y + 1 < h ? y + 1 : h - 1) * w};
}

// Per-pixel kernels take the three rows and the clamped columns l, x, r.
#define QV_PX3_ARGS const uint16_t *__restrict t, const uint16_t *__restrict m, const uint16_t *__restrict b, \
                    int l, int x, int r

inline uint16_t box_px(QV_PX3_ARGS) {
    const uint32_t s = uint32_t(t[l]) + t[x] + t[r] + m[l] + m[r] + b[l] + b[x] + b[r];
    return uint16_t(s >> 3);
}

// Sobel on quartered samples, squared magnitude modulo 2^32 against
// threshold >> 4.
inline uint16_t flypix_px(QV_PX3_ARGS, uint32_t limit) {
    const int32_t tl = t[l] >> 2, tc = t[x] >> 2, tr = t[r] >> 2;
    const int32_t ml = m[l] >> 2, mr = m[r] >> 2;
    const int32_t bl = b[l] >> 2, bc = b[x] >> 2, br = b[r] >> 2;
    const uint32_t gx = uint32_t(tr + br + 2 * (mr - ml) - tl - bl);
    const uint32_t gy = uint32_t(bl + br + 2 * (bc - tc) - tl - tr);
    const uint32_t s = gx * gx + gy * gy;
    const uint16_t centre = m[x]; // read unconditionally: keeps the loop branch-free
    return uint16_t(s <= limit ? centre : 0);
}

inline int16_t s16(uint16_t v) { return int16_t(v); }
inline int16_t max16(int16_t a, int16_t b) { return a < b ? b : a; }

// A hole (<= 0 read signed) takes the signed maximum of its eight neighbours.
inline uint16_t fhole3_px(QV_PX3_ARGS) {
    const int16_t c = s16(m[x]);
    const int16_t n = max16(max16(max16(s16(t[l]), s16(t[x])), max16(s16(t[r]), s16(m[l]))),
                            max16(max16(s16(m[r]), s16(b[l])), max16(s16(b[x]), s16(b[r]))));
    return uint16_t(c > 0 ? c : n);
}

#undef QV_PX3_ARGS

// One output row: border columns clamp, the interior loop does not, so it
// vectorises (out never overlaps the rows here).
template <class Px>
inline void row3(uint16_t *__restrict out, const Rows3 &rs, int w, Px px) {
    const uint16_t *__restrict t = rs.t, *__restrict m = rs.m, *__restrict b = rs.b;
    out[0] = px(t, m, b, 0, 0, w > 1 ? 1 : 0);
    for (int x = 1; x < w - 1; ++x)
        out[x] = px(t, m, b, x - 1, x, x + 1);
    if (w > 1)
        out[w - 1] = px(t, m, b, w - 2, w - 1, w - 1);
}

struct Rows5 {
    const uint16_t *r[5];
};

inline Rows5 rows5(const uint16_t *img, int w, int h, int y) {
    Rows5 rs;
    for (int k = 0; k < 5; ++k) {
        int yy = y - 2 + k;
        yy = yy < 0 ? 0 : (yy >= h ? h - 1 : yy);
        rs.r[k] = img + size_t(yy) * w;
    }
    return rs;
}

// The 24 neighbours of the 5 x 5 window at clamped columns c[0..4].
inline uint16_t fhole5_px(const Rows5 &rs, const int c[5]) {
    const int16_t centre = s16(rs.r[2][c[2]]);
    int16_t m = INT16_MIN;
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 5; ++j)
            if (k != 2 || j != 2)
                m = max16(m, s16(rs.r[k][c[j]]));
    return uint16_t(centre > 0 ? centre : m);
}

// ---- whole images (dst and src distinct) -----------------------------------

template <class Px> inline void image3(uint16_t *dst, const uint16_t *src, int w, int h, Px px) {
    for (int y = 0; y < h; ++y)
        row3(dst + size_t(y) * w, rows3(src, w, h, y), w, px);
}

inline void box_image(uint16_t *dst, const uint16_t *src, int w, int h) { image3(dst, src, w, h, box_px); }

// The binomial is separable and integer sums are exact, so columns are
// summed first (1 2 1, kept in 32 bits) and shared by three outputs.
constexpr int kGaussChunk = 256;

inline uint32_t gauss3_col(const Rows3 &r, int x) { return uint32_t(r.t[x]) + 2u * r.m[x] + r.b[x]; }

inline void gauss3_image(uint16_t *dst, const uint16_t *src, int w, int h) {
    uint32_t v[kGaussChunk + 2]; // column sums x0 - 1 .. x0 + n, clamped
    for (int y = 0; y < h; ++y) {
        const Rows3 r = rows3(src, w, h, y);
        const uint16_t *__restrict t = r.t, *__restrict m = r.m, *__restrict b = r.b;
        uint16_t *__restrict out = dst + size_t(y) * w;
        for (int x0 = 0; x0 < w; x0 += kGaussChunk) {
            const int n = w - x0 < kGaussChunk ? w - x0 : kGaussChunk;
            for (int i = 0; i < n; ++i)
                v[i + 1] = uint32_t(t[x0 + i]) + 2u * m[x0 + i] + b[x0 + i];
            v[0] = gauss3_col(r, x0 > 0 ? x0 - 1 : 0);
            v[n + 1] = gauss3_col(r, x0 + n < w ? x0 + n : w - 1);
            for (int i = 0; i < n; ++i)
                out[x0 + i] = uint16_t((v[i] + 2u * v[i + 1] + v[i + 2]) >> 4);
        }
    }
}
inline void fhole3_image(uint16_t *dst, const uint16_t *src, int w, int h) { image3(dst, src, w, h, fhole3_px); }

inline uint16_t window_px(const qv::img::SampleWindow &win, uint16_t v) {
    return v <= win.cap && (v <= win.low || v > win.top) ? win.code : v;
}

inline void fhole3_window_image(uint16_t *dst, const uint16_t *src, int w, int h, const qv::img::SampleWindow &win) {
    image3(dst, src, w, h,
           [win](const uint16_t *__restrict t, const uint16_t *__restrict m, const uint16_t *__restrict b, int l,
                 int x, int r) { return window_px(win, fhole3_px(t, m, b, l, x, r)); });
}
inline void flypix_image(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t threshold) {
    const uint32_t limit = threshold >> 4;
    image3(dst, src, w, h,
           [limit](const uint16_t *__restrict t, const uint16_t *__restrict m, const uint16_t *__restrict b, int l,
                   int x, int r) { return flypix_px(t, m, b, l, x, r, limit); });
}

#if defined(__AVX512BW__)
// A row of w >= 2 samples in vectors of 32 from column 0 (on cache lines
// where the row is): block(x, k, kl, kr) with the lanes k in the image and
// those kl / kr whose left / right neighbour is; a missing neighbour is the
// sample itself, as the clamped border wants. Only the row's ends take
// partial masks, so the others load and store whole vectors.
template <class Block> inline void row_blocks_avx512(int w, Block &&block) {
    const __mmask32 all = ~__mmask32(0);
    if (w <= 32)
        return block(0, Avx512U16::first(w), Avx512U16::first(w) & ~__mmask32(1), Avx512U16::first(w - 1));
    block(0, all, ~__mmask32(1), all);
    int x = 32;
    for (; x + 32 < w; x += 32)
        block(x, all, all, all);
    if (w - x == 32) // masks known here make whole-vector loads and stores
        return block(x, all, all, Avx512U16::first(31));
    block(x, Avx512U16::first(w - x), Avx512U16::first(w - x), Avx512U16::first(w - 1 - x));
}

// Flying pixels, 32 at a time in 16-bit lanes. Sobel is separable: gx is
// the difference of two column sums V = t + 2m + b and gy of two row sums
// H = l + 2c + r, each at most 4 * 16383, so both fit unsigned 16 bits and
// |gx|, |gy| are exact as max - min. Their squares are the 32-bit products
// (low and high halves); the sum modulo 2^32 is formed from halves with a
// carry and compared with the limit's halves, as the scalar form compares.
// Border columns take themselves as the missing neighbour: lanes outside
// kl / kr keep the centre sample in place of the left / right one.
inline void flypix_row_avx512(uint16_t *__restrict out, const Rows3 &rs, int w, uint32_t limit) {
    const uint16_t *__restrict t = rs.t, *__restrict m = rs.m, *__restrict b = rs.b;
    const __m512i lim_lo = _mm512_set1_epi16(int16_t(limit & 0xFFFF)),
                  lim_hi = _mm512_set1_epi16(int16_t(limit >> 16)), one = _mm512_set1_epi16(1);
    auto q = [](__m512i v) { return _mm512_srli_epi16(v, 2); };
    auto absd = [](__m512i a, __m512i c) { return _mm512_sub_epi16(_mm512_max_epu16(a, c), _mm512_min_epu16(a, c)); };
    auto block = [&](int x, __mmask32 k, __mmask32 kl, __mmask32 kr) {
        const __m512i t0 = _mm512_maskz_loadu_epi16(k, t + x), m0 = _mm512_maskz_loadu_epi16(k, m + x),
                      b0 = _mm512_maskz_loadu_epi16(k, b + x);
        const __m512i tl = q(_mm512_mask_loadu_epi16(t0, kl, t + x - 1)), tc = q(t0),
                      tr = q(_mm512_mask_loadu_epi16(t0, kr, t + x + 1));
        const __m512i ml = q(_mm512_mask_loadu_epi16(m0, kl, m + x - 1)),
                      mr = q(_mm512_mask_loadu_epi16(m0, kr, m + x + 1));
        const __m512i bl = q(_mm512_mask_loadu_epi16(b0, kl, b + x - 1)), bc = q(b0),
                      br = q(_mm512_mask_loadu_epi16(b0, kr, b + x + 1));
        const __m512i vl = _mm512_add_epi16(_mm512_add_epi16(tl, bl), _mm512_add_epi16(ml, ml));
        const __m512i vr = _mm512_add_epi16(_mm512_add_epi16(tr, br), _mm512_add_epi16(mr, mr));
        const __m512i ht = _mm512_add_epi16(_mm512_add_epi16(tl, tr), _mm512_add_epi16(tc, tc));
        const __m512i hb = _mm512_add_epi16(_mm512_add_epi16(bl, br), _mm512_add_epi16(bc, bc));
        const __m512i gx = absd(vr, vl), gy = absd(hb, ht);
        const __m512i lo = _mm512_add_epi16(_mm512_mullo_epi16(gx, gx), _mm512_mullo_epi16(gy, gy));
        const __mmask32 carry = _mm512_cmplt_epu16_mask(lo, _mm512_mullo_epi16(gx, gx));
        __m512i hi = _mm512_add_epi16(_mm512_mulhi_epu16(gx, gx), _mm512_mulhi_epu16(gy, gy));
        hi = _mm512_mask_add_epi16(hi, carry, hi, one);
        const __mmask32 keep = _mm512_cmplt_epu16_mask(hi, lim_hi) |
                               _mm512_mask_cmple_epu16_mask(_mm512_cmpeq_epi16_mask(hi, lim_hi), lo, lim_lo);
        _mm512_mask_storeu_epi16(out + x, k, _mm512_maskz_mov_epi16(keep, m0));
    };
    row_blocks_avx512(w, block);
}

inline void flypix_image_avx512(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t threshold) {
    for (int y = 0; y < h; ++y)
        flypix_row_avx512(dst + size_t(y) * w, rows3(src, w, h, y), w, threshold >> 4);
}
#endif

// One pixel of a 5 x 5 hole fill with clamped columns.
inline uint16_t fhole5_clamped(const Rows5 &rs, int w, int x) {
    int c[5];
    for (int j = 0; j < 5; ++j) {
        const int cx = x - 2 + j;
        c[j] = cx < 0 ? 0 : (cx >= w ? w - 1 : cx);
    }
    return fhole5_px(rs, c);
}

// Columns 0, 1, w-2 and w-1 clamp; the interior does not, so it vectorises.
inline void fhole5_row(uint16_t *__restrict out, const Rows5 &rs, int w) {
    int x = 0;
    for (; x < 2 && x < w; ++x)
        out[x] = fhole5_clamped(rs, w, x);
    for (; x < w - 2; ++x) {
        const int c[5] = {x - 2, x - 1, x, x + 1, x + 2};
        out[x] = fhole5_px(rs, c);
    }
    for (; x < w; ++x)
        out[x] = fhole5_clamped(rs, w, x);
}

inline void fhole5_image(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int y = 0; y < h; ++y)
        fhole5_row(dst + size_t(y) * w, rows5(src, w, h, y), w);
}

} // namespace
