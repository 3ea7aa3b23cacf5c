// Lane policies for the 16-bit min/max kernels. A kernel written once
// against a policy runs as plain scalar code (the portable path and every
// tail), with SSE2 (baseline on x86-64) or, in the AVX2 and AVX-512 units,
// with AVX2 and AVX-512 BW.
// Min and max are exact, so every policy gives the same bits.
//
// Included by more than one unit with different instruction sets: keep
// everything here internal to the including unit.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

struct LaneU16 {
    using V = uint16_t;
    static constexpr int N = 1;
    static V load(const uint16_t *p) { return *p; }
    static void store(uint16_t *p, V v) { *p = v; }
    static V mn(V a, V b) { return a < b ? a : b; }
    static V mx(V a, V b) { return a < b ? b : a; }
};

#if defined(__SSE2__)
// SSE2 has no unsigned 16-bit min/max; a saturating difference gives both
// and is shared when a compare-exchange asks for the pair.
struct Sse2U16 {
    using V = __m128i;
    static constexpr int N = 8;
    static V load(const uint16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static void store(uint16_t *p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
    static V mn(V a, V b) { return _mm_sub_epi16(a, _mm_subs_epu16(a, b)); }
    static V mx(V a, V b) { return _mm_add_epi16(b, _mm_subs_epu16(a, b)); }
};
#endif

#if defined(__AVX2__)
struct Avx2U16 {
    using V = __m256i;
    static constexpr int N = 16;
    static V load(const uint16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(uint16_t *p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static V mn(V a, V b) { return _mm256_min_epu16(a, b); }
    static V mx(V a, V b) { return _mm256_max_epu16(a, b); }
};
#endif

#if defined(__AVX512BW__)
struct Avx512U16 {
    using V = __m512i;
    static constexpr int N = 32;
    static V load(const uint16_t *p) { return _mm512_loadu_si512(p); }
    static void store(uint16_t *p, V v) { _mm512_storeu_si512(p, v); }
    static V mn(V a, V b) { return _mm512_min_epu16(a, b); }
    static V mx(V a, V b) { return _mm512_max_epu16(a, b); }
    // The first n lanes (all of them from 32 on), for the row's last vector.
    static __mmask32 first(int n) { return n >= 32 ? ~__mmask32(0) : __mmask32((1u << n) - 1); }
};
#endif

// The widest policy of the including unit.
#if defined(__AVX2__)
using WideU16 = Avx2U16;
#elif defined(__SSE2__)
using WideU16 = Sse2U16;
#else
using WideU16 = LaneU16;
#endif

template <class P> inline void cmpx(typename P::V &a, typename P::V &b) {
    typename P::V lo = P::mn(a, b);
    b = P::mx(a, b);
    a = lo;
}

} // namespace
