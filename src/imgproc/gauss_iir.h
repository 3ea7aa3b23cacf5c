// The third-order recursive Gaussian over whole images, written once against
// a float lane policy and built for the baseline and for AVX2. Each lane runs
// the same single-precision recursion as the scalar code, operation for
// operation (no fused multiply-add), so every path gives the same bits.
//
// Rows are filtered in blocks: the block is transposed so that each row
// becomes a lane, the recursion runs down the block with several vectors in
// flight (one recursion alone is latency bound), and the result is
// transposed back. Columns need no transposition.
//
// Included by more than one unit with different instruction sets: keep
// everything here internal to the including unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imgproc/simd_f32.h"

namespace {

struct IirCoef {
    float b, a1, a2, a3;
};

constexpr int kIirGroups = 4;                // vectors in flight
constexpr int kIirMaxLanes = 8 * kIirGroups; // widest block of lines

// Forward then backward recursion along n for G * F::N adjacent lanes:
// element (n, lane) at p[n * stride + lane]. wb holds n * G * F::N floats.
template <class F, int G>
inline void iir_lanes(float *p, size_t stride, int n, float *wb, const IirCoef &c) {
    using V = typename F::V;
    constexpr int L = G * F::N;
    const V b = F::set1(c.b), a1 = F::set1(c.a1), a2 = F::set1(c.a2), a3 = F::set1(c.a3);
    V w1[G], w2[G], w3[G];
    for (int g = 0; g < G; ++g)
        w1[g] = w2[g] = w3[g] = F::load(p + g * F::N);
    for (int i = 0; i < n; ++i)
        for (int g = 0; g < G; ++g) {
            const V x = F::load(p + size_t(i) * stride + g * F::N);
            const V w = F::add(F::add(F::add(F::mul(b, x), F::mul(a1, w1[g])), F::mul(a2, w2[g])),
                               F::mul(a3, w3[g]));
            F::store(wb + size_t(i) * L + g * F::N, w);
            w3[g] = w2[g];
            w2[g] = w1[g];
            w1[g] = w;
        }
    for (int g = 0; g < G; ++g)
        w2[g] = w3[g] = w1[g]; // start of the backward run: the last forward value
    for (int i = n - 1; i >= 0; --i)
        for (int g = 0; g < G; ++g) {
            const V w = F::load(wb + size_t(i) * L + g * F::N);
            const V y = F::add(F::add(F::add(F::mul(b, w), F::mul(a1, w1[g])), F::mul(a2, w2[g])),
                               F::mul(a3, w3[g]));
            F::store(p + size_t(i) * stride + g * F::N, y);
            w3[g] = w2[g];
            w2[g] = w1[g];
            w1[g] = y;
        }
}

// Lanes [0, count) of a strided block, widest groups first.
template <class F>
inline void iir_block(float *p, size_t stride, int n, int count, float *wb, const IirCoef &c) {
    int lane = 0;
    for (; lane + kIirGroups * F::N <= count; lane += kIirGroups * F::N)
        iir_lanes<F, kIirGroups>(p + lane, stride, n, wb, c);
    for (; lane + F::N <= count; lane += F::N)
        iir_lanes<F, 1>(p + lane, stride, n, wb, c);
    for (; lane < count; ++lane)
        iir_lanes<LaneF32, 1>(p + lane, stride, n, wb, c);
}

// tb and wb hold max(w, h) * kIirMaxLanes floats each; dst may equal src.
template <class F>
void iir_image(float *dst, const float *src, int w, int h, const IirCoef &c, float *tb, float *wb) {
    constexpr int R = kIirGroups * F::N;
    int y = 0;
    for (; y + R <= h; y += R) { // rows: transpose a block, filter lanes, transpose back
        transpose_block<F>(src + size_t(y) * w, size_t(w), tb, R, R, w);
        iir_lanes<F, kIirGroups>(tb, R, w, wb, c);
        transpose_block<F>(tb, R, dst + size_t(y) * w, size_t(w), w, R);
    }
    for (; y < h; ++y) { // remaining rows one by one
        float *row = dst + size_t(y) * w;
        if (row != src + size_t(y) * w)
            for (int x = 0; x < w; ++x)
                row[x] = src[size_t(y) * w + x];
        iir_lanes<LaneF32, 1>(row, 1, w, wb, c);
    }
    iir_block<F>(dst, size_t(w), h, w, wb, c); // columns, in place
}

} // namespace
