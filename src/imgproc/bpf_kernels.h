// The recursive edge-preserving filter's passes, written once against a
// float lane policy (simd_f32.h) and built for the baseline and for AVX2.
// Every lane runs the scalar recursion operation for operation and looks up
// the same range weight, so all paths give the same bits.
//
// Row pass: a block of rows is transposed so that each row is a lane, the
// forward and backward recursions run along x, and the sums are transposed
// back into row_num / row_den. Column pass: adjacent columns are lanes as
// they lie in memory. Several vectors are kept in flight because a single
// recursion is latency bound.
//
// row_num / row_den are kept in column strips, the strips the column pass
// takes: strip x0 .. x0 + sw - 1 holds its h rows of sw values one after
// the other from x0 * h on. The column pass then reads two sequential
// streams instead of a short piece of every image row, which the
// prefetchers follow and which leave no partly used lines behind.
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
    int count;          // entries of the table
    float rmin, rmax;   // distinguished differences
    float ah, av;       // spatial decay along rows / columns
    float *lb[6];       // line buffers, kBpfLanes * max(w, h) floats each
};

// Widest block of lines a pass works on.
constexpr int kBpfLanes = 32;

} // namespace qv::filt

namespace {

using qv::filt::BpfPass;

constexpr int kBpfGroups = 2; // vectors in flight in either pass
static_assert(qv::filt::kBpfLanes >= kBpfGroups * 16, "the line buffers hold the widest block of lines");

// Range weight of two samples times the spatial decay `s`: the table entry
// of their difference clamped to [rmin, rmax], counted from rmin.
template <class F> struct RangeWeight {
    using V = typename F::V;
    const float *table;
    V lo, hi, s;
    RangeWeight(const BpfPass &p, float decay)
        : table(p.table), lo(F::set1(p.rmin)), hi(F::set1(p.rmax)), s(F::set1(decay)) {}
    V operator()(V a, V b) const {
        return F::mul(s, F::lookup(table, F::sub(F::max(F::min(F::abs_diff(a, b), hi), lo), lo)));
    }
};

#if defined(__AVX512F__)
// Neighbouring distances mostly differ by little: the first 128 entries,
// already multiplied by the decay, sit in eight registers and four permutes
// look them up; the last entry (a step into or out of an invalid pixel) is
// a broadcast; only the lanes between gather from the table. The products
// are the ones the generic form computes, so the bits are the same.
template <> struct RangeWeight<Avx512F32> {
    using F = Avx512F32;
    using V = __m512;
    const float *table;
    V lo, hi, s, top_w;
    __m512i top;
    V t[8];
    bool small; // fewer than 128 entries: gathers only
    RangeWeight(const BpfPass &p, float decay)
        : table(p.table), lo(F::set1(p.rmin)), hi(F::set1(p.rmax)), s(F::set1(decay)),
          top_w(F::set1(decay * p.table[p.count - 1])), top(_mm512_set1_epi32(p.count - 1)), t{},
          small(p.count < 128) {
        if (!small)
            for (int i = 0; i < 8; ++i)
                t[i] = F::mul(s, F::load(table + 16 * i));
    }
    V operator()(V a, V b) const {
        // min(|a - b|, hi) in one step: the smaller magnitude, sign cleared.
        const V d = _mm512_range_ps(F::sub(a, b), hi, 0x0A);
        const __m512i i = _mm512_cvttps_epi32(F::sub(F::max(d, lo), lo));
        if (small)
            return F::mul(s, _mm512_i32gather_ps(i, table, 4));
        const __mmask16 b5 = _mm512_test_epi32_mask(i, _mm512_set1_epi32(32));
        const V w0 = _mm512_mask_blend_ps(b5, _mm512_permutex2var_ps(t[0], i, t[1]), _mm512_permutex2var_ps(t[2], i, t[3]));
        const V w1 = _mm512_mask_blend_ps(b5, _mm512_permutex2var_ps(t[4], i, t[5]), _mm512_permutex2var_ps(t[6], i, t[7]));
        V w = _mm512_mask_blend_ps(_mm512_test_epi32_mask(i, _mm512_set1_epi32(64)), w0, w1);
        // The clamp keeps i at most the last index.
        const __mmask16 below_top = _mm512_cmplt_epu32_mask(i, top);
        w = _mm512_mask_blend_ps(below_top, top_w, w);
        const __mmask16 far = _mm512_mask_cmpge_epu32_mask(below_top, i, _mm512_set1_epi32(128));
        if (far)
            w = _mm512_mask_mul_ps(w, far, s, _mm512_mask_i32gather_ps(w, far, i, table, 4));
        return w;
    }
};
#endif

// The passes form each step's weights kAhead steps before their recursion
// uses them. The recursions are chains of dependent steps; a weight that is
// looked up (or gathered) just before the step that needs it puts its own
// latency into the chain, one formed earlier fills the time in between.
constexpr int kAhead = 8;

// Runs step(i) for i = 1 .. n - 1 with the weights put(i) of each step
// formed kAhead steps before it.
template <class Put, class Step> inline void steps_ahead(int n, Put &&put, Step &&step) {
    for (int i = 1; i < n && i <= kAhead; ++i)
        put(i);
    for (int i = 1; i < n; ++i) {
        if (i + kAhead < n)
            put(i + kAhead);
        step(i);
    }
}

// Samples of a rows x cols block (row stride is) as floats, transposed into
// cols x rows (row stride os); `tmp` holds rows * cols floats.
template <class F>
inline void transpose_u16(const uint16_t *in, size_t is, float *out, size_t os, float *tmp, int rows, int cols) {
    for (int j = 0; j < rows; ++j)
        for (int x = 0; x < cols; ++x)
            tmp[size_t(j) * cols + x] = float(in[size_t(j) * is + x]);
    transpose_block<F>(tmp, size_t(cols), out, os, rows, cols);
}

#if defined(__AVX512BW__)
// Sample pairs move as 32-bit units: 16 rows of 8 pairs transpose as one
// 8 x 8 tile in each register half (rows i and i + 8 share a register),
// then each pair splits into its two columns before the conversion.
template <>
inline void transpose_u16<Avx512F32>(const uint16_t *in, size_t is, float *out, size_t os, float *tmp, int rows,
                                     int cols) {
    const __m512i low16 = _mm512_set1_epi32(0xFFFF);
    const int whole = rows - rows % 16;
    int c = 0;
    for (; c + 16 <= cols; c += 16)
        for (int r = 0; r < whole; r += 16) {
            __m512i t[8];
            load_halves(t, in + size_t(r) * is + c, is * sizeof(uint16_t));
            transpose_halves(t);
            for (int j = 0; j < 8; ++j) {
                float *o = out + size_t(c + 2 * j) * os + r;
                _mm512_storeu_ps(o, _mm512_cvtepi32_ps(_mm512_and_si512(t[j], low16)));
                _mm512_storeu_ps(o + os, _mm512_cvtepi32_ps(_mm512_srli_epi32(t[j], 16)));
            }
        }
    // Ragged rows and columns one sample at a time.
    for (int x = 0; x < cols; ++x)
        for (int j = x < c ? whole : 0; j < rows; ++j)
            out[size_t(x) * os + j] = float(in[size_t(j) * is + x]);
    (void)tmp;
}
#endif

// The column strips of a w-pixel row for the lane policy S: as many strips
// of kBpfGroups vectors as fit, then of one vector, then single columns.
template <class S, class Fn> inline void strips(int w, Fn &&fn) {
    constexpr int B = kBpfGroups * S::N;
    int x = 0;
    for (; x + B <= w; x += B)
        fn(x, B);
    for (; x + S::N <= w; x += S::N)
        fn(x, S::N);
    for (; x < w; ++x)
        fn(x, 1);
}

// Rows y0 .. y0 + G * F::N - 1 into the column strips of S.
template <class F, int G, class S>
inline void bpf_rows(const BpfPass &p, const uint16_t *src, int w, int h, int y0, float *row_num,
                     float *row_den) {
    using V = typename F::V;
    constexpr int R = G * F::N;
    float *st = p.lb[1], *wt = p.lb[2], *nt = p.lb[3], *dt = p.lb[4];
    transpose_u16<F>(src + size_t(y0) * w, size_t(w), st, R, p.lb[0], R, w);

    const RangeWeight<F> weight(p, p.ah);
    const V k = F::set1(1.0f - p.ah), one = F::set1(1.0f);
    V n1[G], d1[G], prev[G];
    for (int g = 0; g < G; ++g) {
        prev[g] = n1[g] = F::load(st + g * F::N);
        d1[g] = one;
        F::store(nt + g * F::N, n1[g]);
        F::store(dt + g * F::N, d1[g]);
    }
    // The weight of the step from x - 1 to x goes to wt + (x - 1) * R.
    steps_ahead(
        w,
        [&](int x) {
            for (int g = 0; g < G; ++g) {
                const size_t o = size_t(x) * R + g * F::N;
                const V sx = F::load(st + o);
                F::store(wt + o - R, weight(prev[g], sx));
                prev[g] = sx;
            }
        },
        [&](int x) {
            for (int g = 0; g < G; ++g) {
                const size_t o = size_t(x) * R + g * F::N;
                const V sx = F::load(st + o), wv = F::load(wt + o - R);
                n1[g] = F::add(F::mul(wv, n1[g]), F::mul(k, sx));
                d1[g] = F::add(F::mul(wv, d1[g]), k);
                F::store(nt + o, n1[g]);
                F::store(dt + o, d1[g]);
            }
        });
    V n2[G], d2[G];
    for (int g = 0; g < G; ++g) {
        n2[g] = F::load(st + size_t(w - 1) * R + g * F::N);
        d2[g] = one;
    }
    for (int x = w - 1;; --x) {
        for (int g = 0; g < G; ++g) {
            const size_t o = size_t(x) * R + g * F::N;
            F::store(nt + o, F::add(F::load(nt + o), n2[g]));
            F::store(dt + o, F::add(F::load(dt + o), d2[g]));
        }
        if (x == 0)
            break;
        for (int g = 0; g < G; ++g) {
            const size_t o = size_t(x - 1) * R + g * F::N;
            const V wv = F::load(wt + o), sx = F::load(st + o);
            n2[g] = F::add(F::mul(wv, n2[g]), F::mul(k, sx));
            d2[g] = F::add(F::mul(wv, d2[g]), k);
        }
    }
    strips<S>(w, [&](int x0, int sw) {
        const size_t at = size_t(x0) * h + size_t(y0) * sw;
        transpose_block<F>(nt + size_t(x0) * R, R, row_num + at, size_t(sw), sw, R);
        transpose_block<F>(dt + size_t(x0) * R, R, row_den + at, size_t(sw), sw, R);
    });
}

// Columns x0 .. x0 + G * F::N - 1 (one column strip).
template <class F, int G>
inline void bpf_cols(const BpfPass &p, const uint16_t *src, int w, int h, int x0, const float *row_num,
                     const float *row_den, uint16_t *dst) {
    using V = typename F::V;
    constexpr int L = G * F::N;
    float *v = p.lb[0], *p1 = p.lb[1], *q1 = p.lb[2];
    const RangeWeight<F> weight(p, p.av);
    const V c = F::set1(1.0f / (1.0f - p.av));
    const size_t strip = size_t(x0) * h;
    auto at = [&](const float *plane, int y, int g) { return F::load(plane + strip + size_t(y) * L + g * F::N); };
    V pf[G], qf[G], prev[G];
    for (int g = 0; g < G; ++g) {
        prev[g] = F::load_u16(src + x0 + g * F::N);
        pf[g] = F::mul(at(row_num, 0, g), c);
        qf[g] = F::mul(at(row_den, 0, g), c);
        F::store(p1 + g * F::N, pf[g]);
        F::store(q1 + g * F::N, qf[g]);
    }
    // The weight of the step from y - 1 to y goes to v + (y - 1) * L.
    steps_ahead(
        h,
        [&](int y) {
            for (int g = 0; g < G; ++g) {
                const V sy = F::load_u16(src + size_t(y) * w + x0 + g * F::N);
                F::store(v + size_t(y - 1) * L + g * F::N, weight(prev[g], sy));
                prev[g] = sy;
            }
        },
        [&](int y) {
            for (int g = 0; g < G; ++g) {
                const size_t o = size_t(y) * L + g * F::N;
                const V vv = F::load(v + o - L);
                pf[g] = F::add(F::mul(vv, pf[g]), at(row_num, y, g));
                qf[g] = F::add(F::mul(vv, qf[g]), at(row_den, y, g));
                F::store(p1 + o, pf[g]);
                F::store(q1 + o, qf[g]);
            }
        });
    V pb[G], qb[G];
    for (int g = 0; g < G; ++g) {
        pb[g] = F::mul(at(row_num, h - 1, g), c);
        qb[g] = F::mul(at(row_den, h - 1, g), c);
    }
    for (int y = h - 1;; --y) {
        for (int g = 0; g < G; ++g) {
            const size_t o = size_t(y) * L + g * F::N;
            const V num = F::add(F::load(p1 + o), pb[g]);
            const V den = F::add(F::load(q1 + o), qb[g]);
            F::store_u16(dst + size_t(y) * w + x0 + g * F::N, F::div(num, den));
        }
        if (y == 0)
            break;
        for (int g = 0; g < G; ++g) {
            const V vv = F::load(v + size_t(y - 1) * L + g * F::N);
            pb[g] = F::add(F::mul(vv, pb[g]), at(row_num, y - 1, g));
            qb[g] = F::add(F::mul(vv, qb[g]), at(row_den, y - 1, g));
        }
    }
}

template <class F>
void bpf_image(const BpfPass &p, uint16_t *dst, const uint16_t *src, int w, int h, float *row_num,
               float *row_den) {
    constexpr int B = kBpfGroups * F::N;
    int y = 0;
    for (; y + B <= h; y += B)
        bpf_rows<F, kBpfGroups, F>(p, src, w, h, y, row_num, row_den);
    for (; y + F::N <= h; y += F::N)
        bpf_rows<F, 1, F>(p, src, w, h, y, row_num, row_den);
    for (; y < h; ++y)
        bpf_rows<LaneF32, 1, F>(p, src, w, h, y, row_num, row_den);
    strips<F>(w, [&](int x, int sw) {
        if (sw == B)
            bpf_cols<F, kBpfGroups>(p, src, w, h, x, row_num, row_den, dst);
        else if (sw == F::N)
            bpf_cols<F, 1>(p, src, w, h, x, row_num, row_den, dst);
        else
            bpf_cols<LaneF32, 1>(p, src, w, h, x, row_num, row_den, dst);
    });
}

} // namespace
