// Element-wise pixel converters. Integer conversions are plain loops the
// compiler vectorises; float paths use SSE2 (every x86-64 has it) because
// cvttps2dq gives the integer-indefinite result the element rules ask for,
// and the scalar loops stay as the portable path and the tails.
#include "base/numeric.h"
#include "qvoro.h"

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
#endif

} // namespace

extern "C" {

void qv_conv_u16_u8(uint8_t *__restrict dst, const uint16_t *__restrict src, int32_t n,
                    uint8_t shift) noexcept {
    if (!dst || !src || n <= 0)
        return;
    // A u16 shifted by 16 or more is zero; clamping keeps the shift defined.
    const unsigned s = shift > 16 ? 16 : shift;
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(src[i]) >> s);
}

void qv_conv_u16_f32(float *dst, const uint16_t *src, int32_t n, float scale) noexcept {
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

void qv_conv_u16_u32(uint32_t *__restrict dst, const uint16_t *__restrict src, int32_t n,
                     uint32_t scale) noexcept {
    if (!dst || !src || n <= 0)
        return;
    const uint32_t k = scale & 0xFFFFu;
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<uint32_t>(src[i]) * k;
}

void qv_conv_f32_u8(uint8_t *__restrict dst, const float *__restrict src, int32_t n,
                    float scale) noexcept {
    if (!dst || !src || n <= 0)
        return;
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(scale);
    const __m128i low8 = _mm_set1_epi32(0xFF);
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_and_si128(cvtt(src + i, k), low8);
        __m128i b = _mm_and_si128(cvtt(src + i + 4, k), low8);
        __m128i c = _mm_and_si128(cvtt(src + i + 8, k), low8);
        __m128i d = _mm_and_si128(cvtt(src + i + 12, k), low8);
        __m128i ab = _mm_packs_epi32(a, b); // values 0..255: packing is exact
        __m128i cd = _mm_packs_epi32(c, d);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(ab, cd));
    }
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(trunc_i32(src[i] * scale)));
}

void qv_conv_f32_u16(uint16_t *__restrict dst, const float *__restrict src, int32_t n,
                     float scale) noexcept {
    if (!dst || !src || n <= 0)
        return;
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(scale);
    for (; i + 8 <= n; i += 8) {
        // Sign-extending the low 16 bits makes the saturating pack exact.
        __m128i a = _mm_srai_epi32(_mm_slli_epi32(cvtt(src + i, k), 16), 16);
        __m128i b = _mm_srai_epi32(_mm_slli_epi32(cvtt(src + i + 4, k), 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(a, b));
    }
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<uint16_t>(static_cast<uint32_t>(trunc_i32(src[i] * scale)));
}

void qv_conv_f32_u32(uint32_t *__restrict dst, const float *__restrict src, int32_t n,
                     float scale) noexcept {
    if (!dst || !src || n <= 0)
        return;
    int32_t i = 0;
#if defined(__SSE2__)
    const __m128 k = _mm_set1_ps(scale);
    const __m128i low16 = _mm_set1_epi32(0xFFFF);
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_and_si128(cvtt(src + i, k), low16));
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<uint32_t>(trunc_i32(src[i] * scale)) & 0xFFFFu;
}

} // extern "C"
