// Frame readout: raw frames become distance and gray images through the
// device's sensor driver, distance images become point clouds. Called inside
// the API counter.
#pragma once

#include "qvoro.h"

#include <cstdint>

namespace qv::readout {

// The destination holds width x height values; logs under `fn` otherwise.
bool dst_fits(const char *fn, int32_t dst_len, const qvoro_frame_info_t *finfo);
// The line for a null or closed device, or missing buffers.
void wrong_params(const char *fn);

// The driver's distance (kind QVORO_DRV_OUT_DIST) or gray image of a raw
// frame, as 16-bit values or as floats times `scale`. Values written (0 on
// any failure, logged).
int32_t image_u16(qvoro_dev_t *dev, int32_t kind, uint16_t *dst, int32_t dst_len,
                  const uint8_t *src, int32_t src_len, const qvoro_frame_info_t *finfo);
int32_t image_f32(qvoro_dev_t *dev, int32_t kind, float scale, float *dst, int32_t dst_len,
                  const uint8_t *src, int32_t src_len, const qvoro_frame_info_t *finfo);

// Points written: x, y, z, and with `with_fourth` the distance (or its
// colour from the library map when `colour`). Without `lens` the driver's
// lens for w x h; logs under `fn`.
int32_t point_cloud(const char *fn, qvoro_dev_t *dev, float *pcl, int32_t pcl_len,
                    const float *dist, int32_t w, int32_t h, bool with_fourth, bool colour,
                    const qvoro_pcl_lens_t *lens);

} // namespace qv::readout
