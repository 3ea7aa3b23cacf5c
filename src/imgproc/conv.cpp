// Element-wise pixel converters. Integer conversions are plain loops the
// compiler vectorises; float paths use SSE2 (every x86-64 has it) because
// cvttps2dq gives the integer-indefinite result the element rules ask for,
// and the scalar loops stay as the portable path and the tails.
#include "imgproc/conv.h"

#include "base/numeric.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using qv::trunc_i32;

#if defined(__SSE2__)
// Four products truncated by cvttps2dq, which yields 0x80000000 for
// anything outside the int32 range: the same bits as trunc_i32.
inline __m128i cvtt(const float *p, __m128 k) { return _mm_cvttps_epi32(_mm_mul_ps(_mm_loadu_ps(p), k)); }

// One 16-byte store of converted samples, per destination type.
inline void store_block(uint8_t *dst, const float *src, __m128 k) {
    const __m128i low8 = _mm_set1_epi32(0xFF);
    __m128i a = _mm_and_si128(cvtt(src, k), low8);
    __m128i b = _mm_and_si128(cvtt(src + 4, k), low8);
    __m128i c = _mm_and_si128(cvtt(src + 8, k), low8);
    __m128i d = _mm_and_si128(cvtt(src + 12, k), low8);
    __m128i ab = _mm_packs_epi32(a, b); // values 0..255: packing is exact
    __m128i cd = _mm_packs_epi32(c, d);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(ab, cd));
}

inline void store_block(uint16_t *dst, const float *src, __m128 k) {
    // Sign-extending the low 16 bits makes the saturating pack exact.
    __m128i a = _mm_srai_epi32(_mm_slli_epi32(cvtt(src, k), 16), 16);
    __m128i b = _mm_srai_epi32(_mm_slli_epi32(cvtt(src + 4, k), 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_packs_epi32(a, b));
}

inline void store_block(uint32_t *dst, const float *src, __m128 k) {
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_and_si128(cvtt(src, k), low16));
}
#endif

// Float to integer samples: the truncated product's bits under `Mask`, a
// vector block per 16 output bytes and the scalar rule for the rest.
template <typename T, uint32_t Mask>
inline void from_f32(T *__restrict dst, const float *__restrict src, int32_t n, float scale) {
    if (!dst || !src || n <= 0)
        return;
    int32_t i = 0;
#if defined(__SSE2__)
    constexpr int32_t step = 16 / sizeof(T);
    const __m128 k = _mm_set1_ps(scale);
    for (; i + step <= n; i += step)
        store_block(dst + i, src + i, k);
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<T>(static_cast<uint32_t>(trunc_i32(src[i] * scale)) & Mask);
}

} // namespace

namespace qv::conv {

void u16_u8(uint8_t *__restrict dst, const uint16_t *__restrict src, int32_t n, uint8_t shift) {
    if (!dst || !src || n <= 0)
        return;
    // A u16 shifted by 16 or more is zero; clamping keeps the shift defined.
    const unsigned s = shift > 16 ? 16 : shift;
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(src[i]) >> s);
}

void u16_f32(float *dst, const uint16_t *src, int32_t n, float scale) {
    if (!dst || !src || n <= 0)
        return;
    int32_t i = 0;
#if defined(__SSE2__)
    // Each block reads its 8 samples before writing its 8 floats, and the
    // next block's samples lie beyond what this one writes when the input
    // sits in the back half of the output, so in-place widening is safe.
    const __m128 k = _mm_set1_ps(scale);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        __m128 lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(s, zero));
        __m128 hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(s, zero));
        _mm_storeu_ps(dst + i, _mm_mul_ps(lo, k));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(hi, k));
    }
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<float>(src[i]) * scale;
}

void u16_u32(uint32_t *__restrict dst, const uint16_t *__restrict src, int32_t n, uint32_t scale) {
    if (!dst || !src || n <= 0)
        return;
    const uint32_t k = scale & 0xFFFFu;
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint32_t>(src[i]) * k;
}

void f32_u8(uint8_t *dst, const float *src, int32_t n, float scale) {
    from_f32<uint8_t, 0xFFu>(dst, src, n, scale);
}

void f32_u16(uint16_t *dst, const float *src, int32_t n, float scale) {
    from_f32<uint16_t, 0xFFFFu>(dst, src, n, scale);
}

void f32_u32(uint32_t *dst, const float *src, int32_t n, float scale) {
    from_f32<uint32_t, 0xFFFFu>(dst, src, n, scale);
}

} // namespace qv::conv
