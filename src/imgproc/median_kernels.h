// The 3 x 3 and 5 x 5 median kernels, written once against a lane policy
// (simd_u16.h) and instantiated per instruction set. Each output row works
// through the row in chunks: first every window column is sorted (shared by
// the 3 or 5 outputs that see it), then each output merges its columns.
//
// 3 x 3: with sorted columns, the median of nine is the median of (largest
// column minimum, median of the column middles, smallest column maximum).
// 5 x 5: adjacent sorted columns are merged into sorted tens (again shared
// by two outputs); an output merges its left ten with its centre column and
// takes the 13th of that fifteen and its right ten by the rank formula
//   k-th of sorted A and B = min over i of max(A[i], B[k - i]).
// Only min/max operations: exact, branch-free, the same bits on every path.
#pragma once

#include "imgproc/simd_u16.h"

#include <cstddef>

// Arrays of vector registers: the attribute dropped from the template
// argument (may_alias) does not matter for values held in registers.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

// Columns per pass over a row: whole rows of the usual widths, so only the
// two border columns take the scalar path.
constexpr int kChunk = 640;

// A fixed array of lane values. Not std::array: library templates
// instantiated here would be shared with units built for other instruction
// sets, and the linker could pick this unit's AVX2 copy for them.
template <class V, size_t N> struct Arr {
    V v[N > 0 ? N : 1];
    V &operator[](size_t i) { return v[i]; }
    const V &operator[](size_t i) const { return v[i]; }
};

inline int clamp_col(int c, int w) { return c < 0 ? 0 : (c >= w ? w - 1 : c); }

// Batcher's odd-even merge of two sorted arrays of any lengths.
template <class P, size_t M, size_t N>
inline Arr<typename P::V, M + N> merge_sorted(const Arr<typename P::V, M> &a,
                                                     const Arr<typename P::V, N> &b) {
    using V = typename P::V;
    Arr<V, M + N> c{};
    if constexpr (M == 0 || N == 0) {
        for (size_t i = 0; i < M; ++i)
            c[i] = a[i];
        for (size_t i = 0; i < N; ++i)
            c[M + i] = b[i];
    } else if constexpr (M == 1 && N == 1) {
        c[0] = P::mn(a[0], b[0]);
        c[1] = P::mx(a[0], b[0]);
    } else {
        constexpr size_t me = (M + 1) / 2, mo = M / 2, ne = (N + 1) / 2, no = N / 2;
        Arr<V, me> ae;
        Arr<V, mo> ao;
        Arr<V, ne> be;
        Arr<V, no> bo;
        for (size_t i = 0; i < M; ++i)
            (i % 2 ? ao[i / 2] : ae[i / 2]) = a[i];
        for (size_t i = 0; i < N; ++i)
            (i % 2 ? bo[i / 2] : be[i / 2]) = b[i];
        const auto v = merge_sorted<P, me, ne>(ae, be);
        const auto w = merge_sorted<P, mo, no>(ao, bo);
        constexpr size_t nv = me + ne, nw = mo + no;
        size_t k = 0;
        c[k++] = v[0];
        for (size_t i = 0; i < nw && i + 1 < nv; ++i) {
            c[k++] = P::mn(w[i], v[i + 1]);
            c[k++] = P::mx(w[i], v[i + 1]);
        }
        if constexpr (nv == nw + 2)
            c[k++] = v[nv - 1];
        else if constexpr (nv == nw)
            c[k++] = w[nw - 1];
    }
    return c;
}

template <class P> inline void sort3(typename P::V &a, typename P::V &b, typename P::V &c) {
    cmpx<P>(a, b);
    cmpx<P>(b, c);
    cmpx<P>(a, b);
}

template <class P> inline typename P::V med3(typename P::V a, typename P::V b, typename P::V c) {
    return P::mx(P::mn(a, b), P::mn(P::mx(a, b), c));
}

// ---- 3 x 3 ----------------------------------------------------------------

struct Med3Tmp {
    alignas(32) uint16_t s[3][kChunk + 2 + 32];
};

// Sorted column (clamped column index c) of three rows into slot t.
template <class P> inline void med3_cols(Med3Tmp &t, int slot, const uint16_t *const r[3], int c) {
    auto a = P::load(r[0] + c), b = P::load(r[1] + c), d = P::load(r[2] + c);
    sort3<P>(a, b, d);
    P::store(t.s[0] + slot, a);
    P::store(t.s[1] + slot, b);
    P::store(t.s[2] + slot, d);
}

template <class P> inline void med3_out(uint16_t *out, const Med3Tmp &t, int i) {
    const auto lo = P::mx(P::mx(P::load(t.s[0] + i), P::load(t.s[0] + i + 1)), P::load(t.s[0] + i + 2));
    const auto mid = med3<P>(P::load(t.s[1] + i), P::load(t.s[1] + i + 1), P::load(t.s[1] + i + 2));
    const auto hi = P::mn(P::mn(P::load(t.s[2] + i), P::load(t.s[2] + i + 1)), P::load(t.s[2] + i + 2));
    P::store(out + i, med3<P>(lo, mid, hi));
}

// One output row from the three (already clamped) source rows.
template <class P> void med3_row(uint16_t *out, const uint16_t *const r[3], int w) {
    Med3Tmp t;
    for (int x0 = 0; x0 < w; x0 += kChunk) {
        const int n = w - x0 < kChunk ? w - x0 : kChunk;
        // slots 0 .. n+1 hold columns x0-1 .. x0+n
        int slot = 0;
        for (; slot < n + 2; ++slot) {
            const int c = x0 - 1 + slot;
            if (c >= 0 && c + P::N <= w && slot + P::N <= n + 2)
                break;
            med3_cols<LaneU16>(t, slot, r, clamp_col(c, w));
        }
        for (; slot + P::N <= n + 2 && x0 - 1 + slot + P::N <= w; slot += P::N)
            med3_cols<P>(t, slot, r, x0 - 1 + slot);
        for (; slot < n + 2; ++slot)
            med3_cols<LaneU16>(t, slot, r, clamp_col(x0 - 1 + slot, w));
        uint16_t *o = out + x0;
        int i = 0;
        for (; i + P::N <= n; i += P::N)
            med3_out<P>(o, t, i);
        for (; i < n; ++i)
            med3_out<LaneU16>(o, t, i);
    }
}

template <class P> void med3_image(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int y = 0; y < h; ++y) {
        const uint16_t *r[3] = {src + size_t(y > 0 ? y - 1 : 0) * w, src + size_t(y) * w,
                                src + size_t(y + 1 < h ? y + 1 : h - 1) * w};
        med3_row<P>(dst + size_t(y) * w, r, w);
    }
}

// ---- 5 x 5 ----------------------------------------------------------------

struct Med5Tmp {
    alignas(32) uint16_t s[5][kChunk + 4 + 32];  // sorted columns, slot = column - (x0 - 2)
    alignas(32) uint16_t m[10][kChunk + 3 + 32]; // merged columns slot, slot + 1
};

template <class P> inline void med5_cols(Med5Tmp &t, int slot, const uint16_t *const r[5], int c) {
    auto a = P::load(r[0] + c), b = P::load(r[1] + c), d = P::load(r[2] + c),
         e = P::load(r[3] + c), f = P::load(r[4] + c);
    // nine-exchange sorting network for five
    cmpx<P>(a, b);
    cmpx<P>(e, f);
    cmpx<P>(d, f);
    cmpx<P>(d, e);
    cmpx<P>(a, e);
    cmpx<P>(a, d);
    cmpx<P>(b, f);
    cmpx<P>(b, e);
    cmpx<P>(b, d);
    P::store(t.s[0] + slot, a);
    P::store(t.s[1] + slot, b);
    P::store(t.s[2] + slot, d);
    P::store(t.s[3] + slot, e);
    P::store(t.s[4] + slot, f);
}

template <class P> inline Arr<typename P::V, 5> med5_col_at(const Med5Tmp &t, int slot) {
    return {P::load(t.s[0] + slot), P::load(t.s[1] + slot), P::load(t.s[2] + slot),
            P::load(t.s[3] + slot), P::load(t.s[4] + slot)};
}

template <class P> inline void med5_pair(Med5Tmp &t, int slot) {
    const auto m = merge_sorted<P, 5, 5>(med5_col_at<P>(t, slot), med5_col_at<P>(t, slot + 1));
    for (int k = 0; k < 10; ++k)
        P::store(t.m[k] + slot, m[k]);
}

template <class P> inline void med5_out(uint16_t *out, const Med5Tmp &t, int i) {
    using V = typename P::V;
    Arr<V, 10> left, right;
    for (int k = 0; k < 10; ++k) {
        left[k] = P::load(t.m[k] + i);
        right[k] = P::load(t.m[k] + i + 3);
    }
    const auto d = merge_sorted<P, 10, 5>(left, med5_col_at<P>(t, i + 2));
    // 13th of d (15) and right (10): min over j = 3..13 of max(d_j, right_(13-j)), 1-based
    V r = d[12];
    for (int j = 3; j <= 12; ++j)
        r = P::mn(r, P::mx(d[j - 1], right[12 - j]));
    P::store(out + i, r);
}

template <class P> void med5_row(uint16_t *out, const uint16_t *const r[5], int w) {
    Med5Tmp t;
    for (int x0 = 0; x0 < w; x0 += kChunk) {
        const int n = w - x0 < kChunk ? w - x0 : kChunk;
        const int cols = n + 4; // columns x0-2 .. x0+n+1
        int slot = 0;
        for (; slot < cols; ++slot) {
            const int c = x0 - 2 + slot;
            if (c >= 0 && c + P::N <= w && slot + P::N <= cols)
                break;
            med5_cols<LaneU16>(t, slot, r, clamp_col(c, w));
        }
        for (; slot + P::N <= cols && x0 - 2 + slot + P::N <= w; slot += P::N)
            med5_cols<P>(t, slot, r, x0 - 2 + slot);
        for (; slot < cols; ++slot)
            med5_cols<LaneU16>(t, slot, r, clamp_col(x0 - 2 + slot, w));
        int p = 0;
        for (; p + P::N <= cols - 1; p += P::N)
            med5_pair<P>(t, p);
        for (; p < cols - 1; ++p)
            med5_pair<LaneU16>(t, p);
        uint16_t *o = out + x0;
        int i = 0;
        for (; i + P::N <= n; i += P::N)
            med5_out<P>(o, t, i);
        for (; i < n; ++i)
            med5_out<LaneU16>(o, t, i);
    }
}

template <class P> void med5_image(uint16_t *dst, const uint16_t *src, int w, int h) {
    for (int y = 0; y < h; ++y) {
        const uint16_t *r[5];
        for (int k = 0; k < 5; ++k) {
            int yy = y - 2 + k;
            yy = yy < 0 ? 0 : (yy >= h ? h - 1 : yy);
            r[k] = src + size_t(yy) * w;
        }
        med5_row<P>(dst + size_t(y) * w, r, w);
    }
}

} // namespace
