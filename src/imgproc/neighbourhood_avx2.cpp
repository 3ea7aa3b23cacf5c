// The integer neighbourhood kernels built for AVX2 (this unit alone is
// compiled with -mavx2 and only entered when the processor has it).
#include "imgproc/neigh_kernels.h"

namespace qv::filt {

void box_avx2(uint16_t *dst, const uint16_t *src, int w, int h) { box_image(dst, src, w, h); }
void gauss3_avx2(uint16_t *dst, const uint16_t *src, int w, int h) { gauss3_image(dst, src, w, h); }
void flypix_avx2(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t t) { flypix_image(dst, src, w, h, t); }
void fhole3_avx2(uint16_t *dst, const uint16_t *src, int w, int h) { fhole3_image(dst, src, w, h); }
void fhole3_window_avx2(uint16_t *dst, const uint16_t *src, int w, int h, const qv::img::SampleWindow &win) {
    fhole3_window_image(dst, src, w, h, win);
}
void fhole5_avx2(uint16_t *dst, const uint16_t *src, int w, int h) { fhole5_image(dst, src, w, h); }

} // namespace qv::filt
