// The block loops for any x86-64 (SSE2) or other processor, and the choice
// of loops for this processor.
#include "drivers/epc/kernel_loops.h"
#include "drivers/epc/kernels.h"
#include "imgproc/filter_common.h"

namespace qv::epc {

namespace kern {

const LoopSet loops_base = kLoops;

const LoopSet &loops() {
#if defined(QVORO_KERNELS_AVX512)
    if (filt::isa() == filt::Isa::avx512)
        return loops_avx512;
#endif
#if defined(QVORO_KERNELS_AVX2)
    if (filt::isa() >= filt::Isa::avx2)
        return loops_avx2;
#endif
    return loops_base;
}

} // namespace kern

uint16_t fast_sqrt(uint32_t c) { return kern::fsqrt_f(static_cast<float>(c)); }

// The scalar phase for any pair of integers (the block loops take the same
// steps for 16-bit differences).
int32_t phase15(int32_t x, int32_t y) {
    if (x == 0)
        return y >= 0 ? 16384 : 0;
    int64_t a = x < 0 ? -int64_t(y) : y, c = x < 0 ? -int64_t(x) : x;
    int32_t base = x < 0 ? 24576 : 8192;
    if (a > 0) {
        base -= 8192;
    } else {
        const int64_t t = a;
        a = c;
        c = -t;
    }
    if (c >= a) {
        const int64_t t = a;
        a += c;
        c -= t;
        base += 4096;
    }
    return (base + g_atan2_LUT[c * 4096 / a] + 16384) % 32768;
}

} // namespace qv::epc
