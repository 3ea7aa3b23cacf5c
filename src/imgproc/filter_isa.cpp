// Which vector unit the filters use: AVX-512 or AVX2 when the processor has
// it (and the library was built for x86-64), else the portable kernels.
#include "imgproc/filter_common.h"

#include <atomic>

namespace qv::filt {

namespace {

Isa detect() {
#if defined(QVORO_FILTERS_AVX2) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
#if defined(QVORO_FILTERS_AVX512)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        return Isa::avx512;
#endif
    if (__builtin_cpu_supports("avx2"))
        return Isa::avx2;
#endif
    return Isa::base;
}

std::atomic<int> g_limit{static_cast<int>(Isa::avx512)};

} // namespace

Isa isa() {
    static const Isa best = detect();
    const int limit = g_limit.load(std::memory_order_relaxed);
    return static_cast<int>(best) < limit ? best : static_cast<Isa>(limit);
}

void set_isa_limit(Isa limit) { g_limit.store(static_cast<int>(limit), std::memory_order_relaxed); }

} // namespace qv::filt
