// The integer neighbourhood kernels built for AVX-512 (this unit alone is
// compiled with AVX-512 and only entered when the processor has it).
#include "imgproc/neigh_kernels.h"

#include <immintrin.h>

namespace {

// Most pixels are no holes: a run of 32 without one is copied, and only
// runs with a hole read the eight neighbours.
void fhole3_rows(uint16_t *dst, const uint16_t *src, int w, int h) {
    const __m512i zero = _mm512_setzero_si512();
    for (int y = 0; y < h; ++y) {
        const Rows3 r = rows3(src, w, h, y);
        uint16_t *out = dst + size_t(y) * w;
        out[0] = fhole3_px(r.t, r.m, r.b, 0, 0, w > 1 ? 1 : 0);
        if (w < 2)
            continue;
        for (int x = 1; x < w - 1; x += 32) {
            const int n = w - 1 - x;
            const __mmask32 live = Avx512U16::first(n);
            const __m512i c = _mm512_maskz_loadu_epi16(live, r.m + x);
            const __mmask32 hole = _mm512_mask_cmple_epi16_mask(live, c, zero);
            if (!hole) {
                _mm512_mask_storeu_epi16(out + x, live, c);
                continue;
            }
            auto at = [&](const uint16_t *row, int dx) { return _mm512_maskz_loadu_epi16(live, row + x + dx); };
            const __m512i v = _mm512_max_epi16(_mm512_max_epi16(_mm512_max_epi16(at(r.t, -1), at(r.t, 0)),
                                                                _mm512_max_epi16(at(r.t, 1), at(r.m, -1))),
                                               _mm512_max_epi16(_mm512_max_epi16(at(r.m, 1), at(r.b, -1)),
                                                                _mm512_max_epi16(at(r.b, 0), at(r.b, 1))));
            _mm512_mask_storeu_epi16(out + x, live, _mm512_mask_mov_epi16(c, hole, v));
        }
        out[w - 1] = fhole3_px(r.t, r.m, r.b, w - 2, w - 1, w - 1);
    }
}

} // namespace

namespace qv::filt {

void box_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { box_image(dst, src, w, h); }
void gauss3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { gauss3_image(dst, src, w, h); }
void flypix_avx512(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t t) { flypix_image_avx512(dst, src, w, h, t); }
void fhole3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { fhole3_rows(dst, src, w, h); }
void fhole5_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { fhole5_image(dst, src, w, h); }

} // namespace qv::filt
