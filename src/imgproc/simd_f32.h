// Float lane policies for the recursive filters: plain scalar code (the
// portable path and every tail), SSE2 (baseline on x86-64) and, in the AVX2
// and AVX-512 units, AVX2 and AVX-512. Only separate multiplies and adds (never fused), so each lane
// rounds exactly as the scalar code does.
//
// Included by more than one unit with different instruction sets: keep
// everything here internal to the including unit.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

struct LaneF32 {
    using V = float;
    static constexpr int N = 1;
    static V load(const float *p) { return *p; }
    static void store(float *p, V v) { *p = v; }
    static V set1(float f) { return f; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V min(V a, V b) { return b < a ? b : a; }
    static V max(V a, V b) { return a < b ? b : a; }
    static V abs_diff(V a, V b) { return a < b ? b - a : a - b; }
    static V load_u16(const uint16_t *p) { return float(*p); }
    // table[trunc(k)] for k in range
    static V lookup(const float *table, V k) { return table[static_cast<int32_t>(k)]; }
    // Truncation toward zero, low 16 bits of the int32 result (0x80000000
    // outside the int32 range), as the pixel converters round.
    static void store_u16(uint16_t *p, V v) {
        const int32_t t = (v >= -2147483648.0f && v < 2147483648.0f) ? static_cast<int32_t>(v) : INT32_MIN;
        *p = static_cast<uint16_t>(static_cast<uint32_t>(t));
    }
};

#if defined(__SSE2__)
struct Sse2F32 {
    using V = __m128;
    static constexpr int N = 4;
    static V load(const float *p) { return _mm_loadu_ps(p); }
    static void store(float *p, V v) { _mm_storeu_ps(p, v); }
    static V set1(float f) { return _mm_set1_ps(f); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    static V abs_diff(V a, V b) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(a, b)); }
    static V load_u16(const uint16_t *p) {
        const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(s, _mm_setzero_si128()));
    }
    static V lookup(const float *table, V k) {
        alignas(16) int32_t i[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(i), _mm_cvttps_epi32(k));
        return _mm_setr_ps(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
    }
    static void store_u16(uint16_t *p, V v) {
        // cvttps2dq gives 0x80000000 out of range; sign-extending the low 16
        // bits makes the saturating pack exact.
        __m128i t = _mm_srai_epi32(_mm_slli_epi32(_mm_cvttps_epi32(v), 16), 16);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm_packs_epi32(t, t));
    }
};
#endif

#if defined(__AVX2__)
struct Avx2F32 {
    using V = __m256;
    static constexpr int N = 8;
    static V load(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(float f) { return _mm256_set1_ps(f); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static V abs_diff(V a, V b) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(a, b)); }
    static V load_u16(const uint16_t *p) {
        return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
    }
    static V lookup(const float *table, V k) { return _mm256_i32gather_ps(table, _mm256_cvttps_epi32(k), 4); }
    static void store_u16(uint16_t *p, V v) {
        __m256i t = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_cvttps_epi32(v), 16), 16);
        __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), packed);
    }
};
#endif

#if defined(__AVX512F__)
struct Avx512F32 {
    using V = __m512;
    static constexpr int N = 16;
    static V load(const float *p) { return _mm512_loadu_ps(p); }
    static void store(float *p, V v) { _mm512_storeu_ps(p, v); }
    static V set1(float f) { return _mm512_set1_ps(f); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static V min(V a, V b) { return _mm512_min_ps(a, b); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    static V abs_diff(V a, V b) { return _mm512_abs_ps(_mm512_sub_ps(a, b)); }
    static V load_u16(const uint16_t *p) {
        return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))));
    }
    static V lookup(const float *table, V k) { return _mm512_i32gather_ps(_mm512_cvttps_epi32(k), table, 4); }
    // The low 16 bits of the truncated int32 (0x80000000 out of range).
    static void store_u16(uint16_t *p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_cvtepi32_epi16(_mm512_cvttps_epi32(v)));
    }
};
#endif

#if defined(__AVX2__)
using WideF32 = Avx2F32;
#elif defined(__SSE2__)
using WideF32 = Sse2F32;
#else
using WideF32 = LaneF32;
#endif

// Square tile transpose: N x N floats from `in` (row stride is) to `out`
// (row stride os).
template <class F> inline void transpose_tile(const float *in, size_t is, float *out, size_t os);

template <> inline void transpose_tile<LaneF32>(const float *in, size_t, float *out, size_t) { *out = *in; }

#if defined(__SSE2__)
template <> inline void transpose_tile<Sse2F32>(const float *in, size_t is, float *out, size_t os) {
    __m128 r0 = _mm_loadu_ps(in), r1 = _mm_loadu_ps(in + is), r2 = _mm_loadu_ps(in + 2 * is),
           r3 = _mm_loadu_ps(in + 3 * is);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(out, r0);
    _mm_storeu_ps(out + os, r1);
    _mm_storeu_ps(out + 2 * os, r2);
    _mm_storeu_ps(out + 3 * os, r3);
}
#endif

#if defined(__AVX2__)
template <> inline void transpose_tile<Avx2F32>(const float *in, size_t is, float *out, size_t os) {
    __m256 r[8], t[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_ps(in + i * is);
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        r[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_ps(out + i * os, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
        _mm256_storeu_ps(out + (i + 4) * os, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
    }
}
#endif

#if defined(__AVX512F__)
// An 8 x 8 transpose of 32-bit units in both 256-bit halves at once (row i
// of the upper tile beside row i of the lower): two in-lane stages, then a
// two-source permute that pairs the 128-bit quarters.
inline void transpose_halves(__m512i v[8]) {
    const __m512i lo = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i hi = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    __m512i t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm512_unpacklo_epi32(v[i], v[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(v[i], v[i + 1]);
    }
    for (int i = 0; i < 8; i += 4)
        for (int j = 0; j < 2; ++j) {
            v[i + 2 * j] = _mm512_unpacklo_epi64(t[i + j], t[i + j + 2]);
            v[i + 2 * j + 1] = _mm512_unpackhi_epi64(t[i + j], t[i + j + 2]);
        }
    for (int i = 0; i < 4; ++i) {
        t[i] = _mm512_permutex2var_epi64(v[i], lo, v[i + 4]);
        t[i + 4] = _mm512_permutex2var_epi64(v[i], hi, v[i + 4]);
    }
    for (int i = 0; i < 8; ++i)
        v[i] = t[i];
}

// Rows i and i + 8 of 256 bits each (i < 8), side by side.
inline void load_halves(__m512i v[8], const void *in, size_t stride_bytes) {
    const char *p = static_cast<const char *>(in);
    for (int i = 0; i < 8; ++i)
        v[i] = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i * stride_bytes))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + (i + 8) * stride_bytes)), 1);
}

template <> inline void transpose_tile<Avx512F32>(const float *in, size_t is, float *out, size_t os) {
    for (int c = 0; c < 16; c += 8) {
        __m512i v[8];
        load_halves(v, in + c, is * sizeof(float));
        transpose_halves(v);
        for (int i = 0; i < 8; ++i)
            _mm512_storeu_ps(out + (c + i) * os, _mm512_castsi512_ps(v[i]));
    }
}
#endif

// Transposes a rows x cols block (row stride is) into cols x rows (row
// stride os): whole tiles, then the ragged edge one element at a time.
template <class F>
inline void transpose_block(const float *in, size_t is, float *out, size_t os, int rows, int cols) {
    constexpr int N = F::N;
    int r = 0;
    for (; r + N <= rows; r += N) {
        int c = 0;
        for (; c + N <= cols; c += N)
            transpose_tile<F>(in + size_t(r) * is + c, is, out + size_t(c) * os + r, os);
        for (; c < cols; ++c)
            for (int k = 0; k < N; ++k)
                out[size_t(c) * os + r + k] = in[size_t(r + k) * is + c];
    }
    for (; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            out[size_t(c) * os + r] = in[size_t(r) * is + c];
}

} // namespace
