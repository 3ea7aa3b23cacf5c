// The recursive edge-preserving filter's passes, written once against a
// float lane policy (simd_f32.h) and built for the baseline and for AVX2.
// Every lane runs the scalar recursion operation for operation, so all paths
// give the same bits.
//
// Row pass: a block of F::N rows is transposed so that each row is a lane,
// the forward and backward recursions run along x, and the sums are
// transposed back into row_num / row_den. Column pass: F::N adjacent columns
// are lanes as they lie in memory.
//
// Included by more than one unit with different instruction sets: keep
// everything here internal to the including unit.
#pragma once

#include "imgproc/simd_f32.h"

#include <cstddef>
#include <cstdint>

// Shared by the units of every instruction set (plain data, one definition).
namespace qv::filt {

struct BpfPass {
    const float *table; // range weights
    int rmin, rmax;     // distinguished differences
    float ah, av;       // spatial decay along rows / columns
    float *lb[6];       // line buffers, 16 * max(w, h) floats each
};

} // namespace qv::filt

namespace {

using qv::filt::BpfPass;


inline int range_index(uint16_t a, uint16_t b, int rmin, int rmax) {
    int d = a > b ? a - b : b - a;
    d = d < rmin ? rmin : (d > rmax ? rmax : d);
    return d - rmin;
}

// Rows y0 .. y0 + F::N - 1.
template <class F>
inline void bpf_rows(const BpfPass &p, const uint16_t *src, int w, int y0, float *row_num, float *row_den) {
    using V = typename F::V;
    constexpr int R = F::N;
    float *sn = p.lb[0], *wn = p.lb[1], *st = p.lb[2], *wt = p.lb[3], *nt = p.lb[4], *dt = p.lb[5];
    for (int j = 0; j < R; ++j) {
        const uint16_t *s = src + size_t(y0 + j) * w;
        float *sr = sn + size_t(j) * w, *wr = wn + size_t(j) * w;
        for (int x = 0; x < w; ++x)
            sr[x] = float(s[x]);
        for (int x = 0; x + 1 < w; ++x)
            wr[x] = p.ah * p.table[range_index(s[x], s[x + 1], p.rmin, p.rmax)];
        wr[w - 1] = 0.0f;
    }
    transpose_block<F>(sn, size_t(w), st, R, R, w);
    transpose_block<F>(wn, size_t(w), wt, R, R, w);

    const V k = F::set1(1.0f - p.ah), one = F::set1(1.0f);
    V n1 = F::load(st), d1 = one;
    F::store(nt, n1);
    F::store(dt, d1);
    for (int x = 1; x < w; ++x) {
        const V wv = F::load(wt + size_t(x - 1) * R), sx = F::load(st + size_t(x) * R);
        n1 = F::add(F::mul(wv, n1), F::mul(k, sx));
        d1 = F::add(F::mul(wv, d1), k);
        F::store(nt + size_t(x) * R, n1);
        F::store(dt + size_t(x) * R, d1);
    }
    V n2 = F::load(st + size_t(w - 1) * R), d2 = one;
    for (int x = w - 1;; --x) {
        F::store(nt + size_t(x) * R, F::add(F::load(nt + size_t(x) * R), n2));
        F::store(dt + size_t(x) * R, F::add(F::load(dt + size_t(x) * R), d2));
        if (x == 0)
            break;
        const V wv = F::load(wt + size_t(x - 1) * R), sx = F::load(st + size_t(x - 1) * R);
        n2 = F::add(F::mul(wv, n2), F::mul(k, sx));
        d2 = F::add(F::mul(wv, d2), k);
    }
    transpose_block<F>(nt, R, row_num + size_t(y0) * w, size_t(w), w, R);
    transpose_block<F>(dt, R, row_den + size_t(y0) * w, size_t(w), w, R);
}

// Columns x0 .. x0 + F::N - 1.
template <class F>
inline void bpf_cols(const BpfPass &p, const uint16_t *src, int w, int h, int x0, const float *row_num,
                     const float *row_den, uint16_t *dst) {
    using V = typename F::V;
    constexpr int L = F::N;
    float *v = p.lb[0], *p1 = p.lb[1], *q1 = p.lb[2];
    for (int y = 0; y + 1 < h; ++y) {
        const uint16_t *a = src + size_t(y) * w + x0, *b = a + w;
        for (int l = 0; l < L; ++l)
            v[size_t(y) * L + l] = p.av * p.table[range_index(a[l], b[l], p.rmin, p.rmax)];
    }
    const V c = F::set1(1.0f / (1.0f - p.av));
    auto rn = [&](int y) { return F::load(row_num + size_t(y) * w + x0); };
    auto rd = [&](int y) { return F::load(row_den + size_t(y) * w + x0); };
    V pf = F::mul(rn(0), c), qf = F::mul(rd(0), c);
    F::store(p1, pf);
    F::store(q1, qf);
    for (int y = 1; y < h; ++y) {
        const V vv = F::load(v + size_t(y - 1) * L);
        pf = F::add(F::mul(vv, pf), rn(y));
        qf = F::add(F::mul(vv, qf), rd(y));
        F::store(p1 + size_t(y) * L, pf);
        F::store(q1 + size_t(y) * L, qf);
    }
    V pb = F::mul(rn(h - 1), c), qb = F::mul(rd(h - 1), c);
    for (int y = h - 1;; --y) {
        const V num = F::add(F::load(p1 + size_t(y) * L), pb);
        const V den = F::add(F::load(q1 + size_t(y) * L), qb);
        F::store_u16(dst + size_t(y) * w + x0, F::div(num, den));
        if (y == 0)
            break;
        const V vv = F::load(v + size_t(y - 1) * L);
        pb = F::add(F::mul(vv, pb), rn(y - 1));
        qb = F::add(F::mul(vv, qb), rd(y - 1));
    }
}

template <class F>
void bpf_image(const BpfPass &p, uint16_t *dst, const uint16_t *src, int w, int h, float *row_num,
               float *row_den) {
    int y = 0;
    for (; y + F::N <= h; y += F::N)
        bpf_rows<F>(p, src, w, y, row_num, row_den);
    for (; y < h; ++y)
        bpf_rows<LaneF32>(p, src, w, y, row_num, row_den);
    int x = 0;
    for (; x + F::N <= w; x += F::N)
        bpf_cols<F>(p, src, w, h, x, row_num, row_den, dst);
    for (; x < w; ++x)
        bpf_cols<LaneF32>(p, src, w, h, x, row_num, row_den, dst);
}

} // namespace
