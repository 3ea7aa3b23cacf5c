// The spatial filters, as the drivers and the exported filter calls use
// them. See qvoro.h for what each does. Out of memory takes the one
// out-of-memory path (base/alloc.h): a log line and std::bad_alloc.
#pragma once

#include "qvoro.h"

#include <cstdint>

namespace qv::img {

void median2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
void median2d_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height);
void median2d_u16(uint16_t *dst, const uint16_t *src, int width, int height, int kernel);

void gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
void gauss2d_iir_f32(float *dst, const float *src, int width, int height, float sigma);
void gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int width, int height, float sigma);
// The size-checking forms (heights before widths).
void gauss2d_iir_f32_sized(float *dst, int dst_height, int dst_width, const float *src,
                           int src_height, int src_width, float sigma);
void gauss2d_iir_u16_sized(uint16_t *dst, int dst_height, int dst_width, const uint16_t *src,
                           int src_height, int src_width, float sigma);

int bpf2d_iir_init(qv_bpf2d_iir_t *state, uint32_t width, uint32_t height, float sigma_spatial,
                   float sigma_range, uint16_t range_min, uint16_t range_max);
void bpf2d_iir(qv_bpf2d_iir_t *state, uint16_t *dst, const uint16_t *src, int width, int height);
void bpf2d_iir_uninit(qv_bpf2d_iir_t *state);

void box2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
void flypix_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, uint32_t threshold);
void fhole_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, int in_place);
void fhole_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height, int in_place);
void fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int width, int height);

// A window over 16-bit samples: v <= cap with v <= low or v > top becomes
// `code`, every other sample passes.
struct SampleWindow {
    uint16_t low, top, cap, code;
};
// The out-of-place 3 x 3 hole fill with `win` applied to what it writes, so
// a window that follows the fill takes no pass of its own. False (logged,
// nothing written) when the fill refuses the image.
bool fhole_u16_k3_window(uint16_t *dst, const uint16_t *src, int width, int height, const SampleWindow &win);

} // namespace qv::img
