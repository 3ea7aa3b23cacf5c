// Helpers shared by the spatial filters: edge clamping, the size check
// every neighbourhood filter starts with and the choice of instruction set
// for the vector kernels. Out of memory goes through qv::mem (base/alloc.h).
#pragma once

#include "base/log.h"

#include <cstddef>
#include <cstdint>

namespace qv::filt {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Neighbourhood filters need at least a 2 x 2 image; `name` is the exported
// function that logs the refusal.
inline bool size_ok(const char *name, const void *dst, const void *src, int w, int h) {
    if (dst && src && w >= 2 && h >= 2)
        return true;
    QV_LOGE(name, QVORO_FAIL_ARG, "[%s]  wrong parameter:w/h=%d/%d\n", w, h);
    return false;
}

// Vector paths: 0 portable (scalar and SSE2 where the target has it),
// 1 AVX2, 2 AVX-512 (F, BW, VL, DQ) when the processor has it. Each path
// gives the same bits.
enum class Isa { base = 0, avx2 = 1, avx512 = 2 };
Isa isa();
// Caps the instruction set the filters use; tests run every path.
void set_isa_limit(Isa limit);

namespace {

// The entry of the neighbourhood filters: the size check, then `avx512()`
// or `avx2()` where those kernels are built (QVORO_FILTERS_AVX512 /
// QVORO_FILTERS_AVX2, set for the filter units alone, hence internal to
// each unit) and the processor has them, else `base()`.
template <typename Avx512, typename Avx2, typename Base>
void run_kernel(const char *name, const void *dst, const void *src, int w, int h, Avx512 &&avx512,
                Avx2 &&avx2, Base &&base) {
    if (!size_ok(name, dst, src, w, h))
        return;
#if defined(QVORO_FILTERS_AVX512)
    if (isa() == Isa::avx512)
        return avx512();
#else
    (void)avx512;
#endif
#if defined(QVORO_FILTERS_AVX2)
    if (isa() >= Isa::avx2)
        return avx2();
#else
    (void)avx2;
#endif
    base();
}

} // namespace

} // namespace qv::filt
