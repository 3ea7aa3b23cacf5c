// Which vector unit the filters use: AVX2 when the processor has it (and the
// library was built for x86-64), else the portable kernels.
#include "imgproc/filter_common.h"

#include <atomic>

namespace qv::filt {

namespace {

Isa detect() {
#if defined(QVORO_FILTERS_AVX2) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return Isa::avx2;
#endif
    return Isa::base;
}

std::atomic<int> g_limit{static_cast<int>(Isa::avx2)};

} // namespace

Isa isa() {
    static const Isa best = detect();
    const int limit = g_limit.load(std::memory_order_relaxed);
    return static_cast<int>(best) < limit ? best : static_cast<Isa>(limit);
}

void set_isa_limit(Isa limit) { g_limit.store(static_cast<int>(limit), std::memory_order_relaxed); }

} // namespace qv::filt
