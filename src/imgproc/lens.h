// Lens undistortion maps, as the drivers and the exported qv_calib_len_*
// calls use them. See qvoro.h for what each does.
#pragma once

#include "qvoro.h"

namespace qv::lens {

// The new camera matrix K' of the map built from `lens`: an undistorted
// image shows pixel (j, i) along the ray ((j - cx) / fx, (i - cy) / fy, 1).
// The record gets cx, cy, fx, fy of K', no distortion and the lens's size;
// false (nothing written) for a size <= 0.
bool new_camera(const qvoro_lens_param_t &lens, qvoro_lens_param_t *out);

int32_t init_map(qv_len_map_t *map, const qvoro_lens_param_t *lens);
void uninit_map(qv_len_map_t *map);
int32_t update_map(qv_len_map_t *map, const qvoro_lens_param_t *lens);
int32_t undistort_u16(const qv_len_map_t *map, uint16_t *dst, int32_t dst_len, const uint16_t *src,
                      int32_t src_w, int32_t src_h, int32_t invalid);
int32_t undistort_f32(const qv_len_map_t *map, float *dst, int32_t dst_len, const float *src,
                      int32_t src_w, int32_t src_h, float invalid);

} // namespace qv::lens
