// Colour maps: the operations on a caller's record, the distance and
// infrared image converters (see qvoro.h, qv_cmap_* and qvoro_cmap_*), and
// the library colour map: one record built by qvoro_init, released by
// qvoro_uninit, used by the image converters and the coloured point cloud.
#pragma once

#include "qvoro.h"

namespace qv::cmap {

void init(qv_cmap_t *cmap, int32_t count);
void uninit(qv_cmap_t *cmap);
void set_range(qv_cmap_t *cmap, int32_t range_min, int32_t range_max);
uint32_t get_color(const qv_cmap_t *cmap, int32_t value);
uint32_t get_gray(const qv_cmap_t *cmap, int32_t value);

int32_t dist_u16_to_rgb(uint8_t *dst, int32_t dst_len, const uint16_t *src, int32_t src_len,
                        int32_t outfmt, uint16_t range_min, uint16_t range_max);
int32_t dist_f32_to_rgb(uint8_t *dst, int32_t dst_len, const float *src, int32_t src_len,
                        int32_t outfmt, float range_min, float range_max);
// `dst` holds src_len bytes; dst_len is not consulted.
int32_t gray_u16_to_ir(uint8_t *dst, int32_t dst_len, const uint16_t *src, int32_t src_len,
                       int32_t balance);
int32_t gray_f32_to_ir(uint8_t *dst, int32_t dst_len, const float *src, int32_t src_len,
                       int32_t balance);

} // namespace qv::cmap

namespace qv {

// Palette entries of the library colour map (range 0..4000 mm after init).
constexpr int32_t kLibraryCmapEntries = 30000;

void library_cmap_init();
void library_cmap_uninit();

// A copy of the library colour map record: its range as last set, and the
// palette it owns (valid until qvoro_uninit).
qv_cmap_t library_cmap();

// Sets the library colour map's range and returns the resulting copy, in
// one step, so concurrent converters never see half a range.
qv_cmap_t library_cmap_set_range(int32_t range_min, int32_t range_max);

} // namespace qv
