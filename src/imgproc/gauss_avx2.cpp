// The recursive Gaussian built for AVX2 (this unit alone is compiled with
// -mavx2 and only entered when the processor has it).
#include "imgproc/gauss_iir.h"

namespace qv::filt {

void gauss_iir_avx2(float *dst, const float *src, int w, int h, const float coef[4], float *tb, float *wb) {
    const IirCoef c{coef[0], coef[1], coef[2], coef[3]};
    iir_image<Avx2F32>(dst, src, w, h, c, tb, wb);
}

} // namespace qv::filt
