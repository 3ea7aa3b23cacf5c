// Integer 3 x 3 / 5 x 5 neighbourhood kernels (box, flying pixel, binomial,
// hole fill), written as plain per-pixel functions: interior pixels run in a
// loop without clamping that the compiler vectorises, border pixels clamp
// their column indices. Built once for the baseline and once for AVX2.
//
// Included by more than one unit with different instruction sets: keep
// everything here internal to the including unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace {

// Three clamped rows of a 3 x 3 window and the clamped columns around x.
struct Rows3 {
    const uint16_t *t, *m, *b;
};

inline Rows3 rows3(const uint16_t *img, int w, int h, int y) {
    return {img + size_t(y > 0 ? y - 1 : 0) * w, img + size_t(y) * w,
            img + size_t(y + 1 < h ? y + 1 : h - 1) * w};
}

// Runs px(l, x, r) for every column of a row; l and r are the clamped
// neighbour columns. The interior loop has no clamping so it vectorises.
template <class Px> inline void for_cols3(int w, Px px) {
    px(0, 0, 1 < w ? 1 : 0);
    for (int x = 1; x < w - 1; ++x)
        px(x - 1, x, x + 1);
    if (w > 1)
        px(w - 2, w - 1, w - 1);
}

inline uint16_t box_px(const Rows3 &r, int l, int x, int rr) {
    const uint32_t s = uint32_t(r.t[l]) + r.t[x] + r.t[rr] + r.m[l] + r.m[rr] + r.b[l] + r.b[x] + r.b[rr];
    return uint16_t(s >> 3);
}

inline uint16_t gauss3_px(const Rows3 &r, int l, int x, int rr) {
    const uint32_t s = uint32_t(r.t[l]) + 2u * r.t[x] + r.t[rr] + 2u * r.m[l] + 4u * r.m[x] + 2u * r.m[rr] +
                       r.b[l] + 2u * r.b[x] + r.b[rr];
    return uint16_t(s >> 4);
}

// Sobel on quartered samples, squared magnitude modulo 2^32 against
// threshold >> 4.
inline uint16_t flypix_px(const Rows3 &r, int l, int x, int rr, uint32_t limit) {
    const int32_t tl = r.t[l] >> 2, t = r.t[x] >> 2, tr = r.t[rr] >> 2;
    const int32_t ml = r.m[l] >> 2, mr = r.m[rr] >> 2;
    const int32_t bl = r.b[l] >> 2, b = r.b[x] >> 2, br = r.b[rr] >> 2;
    const uint32_t gx = uint32_t(tr + br + 2 * (mr - ml) - tl - bl);
    const uint32_t gy = uint32_t(bl + br + 2 * (b - t) - tl - tr);
    const uint32_t s = gx * gx + gy * gy;
    return s <= limit ? r.m[x] : uint16_t(0);
}

inline int16_t s16(uint16_t v) { return int16_t(v); }
inline int16_t max16(int16_t a, int16_t b) { return a < b ? b : a; }

// A hole (<= 0 read signed) takes the signed maximum of its eight neighbours.
inline uint16_t fhole3_px(const Rows3 &r, int l, int x, int rr) {
    const int16_t c = s16(r.m[x]);
    int16_t m = max16(max16(max16(s16(r.t[l]), s16(r.t[x])), max16(s16(r.t[rr]), s16(r.m[l]))),
                      max16(max16(s16(r.m[rr]), s16(r.b[l])), max16(s16(r.b[x]), s16(r.b[rr]))));
    return uint16_t(c > 0 ? c : m);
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

template <class Px> inline void image3(uint16_t *__restrict dst, const uint16_t *src, int w, int h, Px px) {
    for (int y = 0; y < h; ++y) {
        const Rows3 r = rows3(src, w, h, y);
        uint16_t *__restrict out = dst + size_t(y) * w;
        for_cols3(w, [&](int l, int x, int rr) { out[x] = px(r, l, x, rr); });
    }
}

inline void box_image(uint16_t *dst, const uint16_t *src, int w, int h) { image3(dst, src, w, h, box_px); }
inline void gauss3_image(uint16_t *dst, const uint16_t *src, int w, int h) {
    image3(dst, src, w, h, gauss3_px);
}
inline void flypix_image(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t threshold) {
    const uint32_t limit = threshold >> 4;
    image3(dst, src, w, h, [limit](const Rows3 &r, int l, int x, int rr) { return flypix_px(r, l, x, rr, limit); });
}
inline void fhole3_image(uint16_t *dst, const uint16_t *src, int w, int h) { image3(dst, src, w, h, fhole3_px); }

// Columns 0, 1, w-2 and w-1 clamp; the interior does not, so it vectorises.
template <bool Restrict>
inline void fhole5_row(uint16_t *out, const Rows5 &rs, int w) {
    auto clamped = [&](int x) {
        int c[5];
        for (int j = 0; j < 5; ++j) {
            const int cx = x - 2 + j;
            c[j] = cx < 0 ? 0 : (cx >= w ? w - 1 : cx);
        }
        out[x] = fhole5_px(rs, c);
    };
    int x = 0;
    for (; x < 2 && x < w; ++x)
        clamped(x);
    if constexpr (Restrict) {
        uint16_t *__restrict o = out;
        for (; x < w - 2; ++x) {
            const int c[5] = {x - 2, x - 1, x, x + 1, x + 2};
            o[x] = fhole5_px(rs, c);
        }
    } else {
        for (; x < w - 2; ++x) {
            const int c[5] = {x - 2, x - 1, x, x + 1, x + 2};
            out[x] = fhole5_px(rs, c);
        }
    }
    for (; x < w; ++x)
        clamped(x);
}

inline void fhole5_image(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int y = 0; y < h; ++y)
        fhole5_row<true>(dst + size_t(y) * w, rows5(src, w, h, y), w);
}

} // namespace
