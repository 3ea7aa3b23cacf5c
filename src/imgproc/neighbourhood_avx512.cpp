// The integer neighbourhood kernels built for AVX-512 (this unit alone is
// compiled with AVX-512 and only entered when the processor has it).
#include "imgproc/neigh_kernels.h"

namespace qv::filt {

void box_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { box_image(dst, src, w, h); }
void gauss3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { gauss3_image(dst, src, w, h); }
void flypix_avx512(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t t) { flypix_image(dst, src, w, h, t); }
void fhole3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { fhole3_image(dst, src, w, h); }
void fhole5_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { fhole5_image(dst, src, w, h); }

} // namespace qv::filt
