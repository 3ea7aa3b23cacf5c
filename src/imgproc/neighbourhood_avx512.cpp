// The integer neighbourhood kernels built for AVX-512 (this unit alone is
// compiled with AVX-512 and only entered when the processor has it).
#include "imgproc/neigh_kernels.h"

#include <immintrin.h>

namespace {

// Most pixels are no holes: a vector of 32 without one is copied, and only
// vectors with a hole read the eight neighbours. With kWindow the window
// goes over each vector before it is stored.
template <bool kWindow>
void fhole3_rows(uint16_t *dst, const uint16_t *src, int w, int h, const qv::img::SampleWindow &win) {
    // v lies in (low, top] when v - low - 1 (modulo 2^16) is below top - low;
    // no v does when top <= low.
    const __m512i zero = _mm512_setzero_si512(), above_low = _mm512_set1_epi16(int16_t(win.low + 1)),
                  span = _mm512_set1_epi16(int16_t(win.top > win.low ? win.top - win.low : 0)),
                  cap = _mm512_set1_epi16(int16_t(win.cap)), code = _mm512_set1_epi16(int16_t(win.code));
    for (int y = 0; y < h; ++y) {
        const Rows3 r = rows3(src, w, h, y);
        uint16_t *out = dst + size_t(y) * w;
        row_blocks_avx512(w, [&](int x, __mmask32 k, __mmask32 kl, __mmask32 kr) {
            const __m512i c = _mm512_maskz_loadu_epi16(k, r.m + x);
            const __mmask32 hole = _mm512_mask_cmple_epi16_mask(k, c, zero);
            __m512i v = c;
            if (hole) {
                const __m512i t0 = _mm512_maskz_loadu_epi16(k, r.t + x), b0 = _mm512_maskz_loadu_epi16(k, r.b + x);
                auto left = [&](__m512i own, const uint16_t *row) {
                    return _mm512_mask_loadu_epi16(own, kl, row + x - 1);
                };
                auto right = [&](__m512i own, const uint16_t *row) {
                    return _mm512_mask_loadu_epi16(own, kr, row + x + 1);
                };
                auto mx = [](__m512i a, __m512i b) { return _mm512_max_epi16(a, b); };
                const __m512i n = mx(mx(mx(left(t0, r.t), t0), mx(right(t0, r.t), left(c, r.m))),
                                     mx(mx(right(c, r.m), left(b0, r.b)), mx(b0, right(b0, r.b))));
                v = _mm512_mask_mov_epi16(c, hole, n);
            }
            if constexpr (kWindow) {
                const __mmask32 out_of_window = _mm512_cmpge_epu16_mask(_mm512_sub_epi16(v, above_low), span);
                v = _mm512_mask_mov_epi16(v, _mm512_mask_cmple_epu16_mask(out_of_window, v, cap), code);
            }
            _mm512_mask_storeu_epi16(out + x, k, v);
        });
    }
}

} // namespace

namespace qv::filt {

void box_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { box_image(dst, src, w, h); }
void gauss3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { gauss3_image(dst, src, w, h); }
void flypix_avx512(uint16_t *dst, const uint16_t *src, int w, int h, uint32_t t) { flypix_image_avx512(dst, src, w, h, t); }
void fhole3_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { fhole3_rows<false>(dst, src, w, h, {}); }
void fhole3_window_avx512(uint16_t *dst, const uint16_t *src, int w, int h, const qv::img::SampleWindow &win) {
    fhole3_rows<true>(dst, src, w, h, win);
}
void fhole5_avx512(uint16_t *dst, const uint16_t *src, int w, int h) { fhole5_image(dst, src, w, h); }

} // namespace qv::filt
