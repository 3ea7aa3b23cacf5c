// The 3 x 3 and 5 x 5 median kernels built for AVX-512 (this unit alone is
// compiled with AVX-512 and only entered when the processor has it).
#include "imgproc/median_kernels.h"

namespace qv::filt {

void median3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { med3_image<Avx512U16>(dst, src, w, h); }
void median5_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { med5_image<Avx512U16>(dst, src, w, h); }

} // namespace qv::filt
