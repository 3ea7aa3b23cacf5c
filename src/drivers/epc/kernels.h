// Per-pixel kernels of the EPC frame decoder: DCS samples to phase, phase to
// millimetres, DCS differences to confidence, and the gray image. They work
// in the sensor's raw row order; the decoder reorders afterwards.
#pragma once

#include "drivers/epc/epc.h"

#include <cstddef>
#include <cstdint>

namespace qv::epc {

// Kernel modes: the low byte is the DCS arrangement (1, 2 or 4); 0x100 marks
// the row-pair arrangements.
constexpr uint32_t kModePairs = 0x100;
constexpr uint32_t kMode2DcsPairs = 0x101; // formats 4 and 10
constexpr uint32_t kMode4DcsPairs = 0x102; // format 1
constexpr uint32_t kModeSport = 2;         // format 2 in sport mode
constexpr uint32_t kMode4Dcs = 4;          // format 2
constexpr uint32_t kModeImxPhase = 1;      // IMX format 10

// Output markers.
constexpr uint16_t kClipped = 65500;  // an uncalibrated kernel saw a clipped sample
constexpr uint16_t kRejected = 65300; // minimum amplitude or distance window

// Integer arctangent of two DCS differences in phase units (a full period is
// 32768): atan2(-x, -y) * 32768 / 2pi within 2 units.
int32_t phase15(int32_t x, int32_t y);

// Square root of c from its float bit pattern (the decoder's gray values).
uint16_t fast_sqrt(uint32_t c);
// fast_sqrt of n values (gray from the confidences of a distance decode).
void fast_sqrt_n(uint16_t *out, const uint32_t *c, size_t n);

// `raw` holds the frame's planes of w x h little-endian 16-bit samples (any
// alignment). Each writes w x h distances into `dst` and confidences into
// `conf` and returns true, or returns false without writing. Both take the
// driver's `lock` for a moment: call them without holding it.
bool calc_dist_nocalib(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                       uint32_t w, uint32_t h, uint32_t mode);
// Calibrated (DRNU reference planes); takes the driver's `lock`.
bool calc_dist_calib(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                     uint32_t w, uint32_t h, uint32_t mode);

// Gray (amplitude) per pixel into `out` in raw row order; false without
// writing for an unknown mode or a pixel count not a multiple of 4.
bool calc_gray(qvoro_drv_t *drv, uint16_t *out, const uint8_t *raw, uint32_t w, uint32_t h,
               uint32_t mode);

// The IMX distance kernels, same arguments and results:
// - imx_calc_dist_calib_simple: uncalibrated four big-endian planes (mode
//   4; 0x102 is refused with a log line);
// - imx_calc_dist_phase: uncalibrated phase words (format 10), confidence
//   65536 everywhere;
// - imx_calc_dist_calib: calibrated, mode 4 (four planes) or 1 (DCS row
//   pairs); takes `lock`.
using DistKernelFn = bool(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                          uint32_t w, uint32_t h, uint32_t mode);
DistKernelFn imx_calc_dist_calib_simple, imx_calc_dist_phase, imx_calc_dist_calib;
// Gray of four big-endian planes (mode 4 only; modes 1 and 0x102 are
// refused with a log line).
bool imx_calc_gray(qvoro_drv_t *drv, uint16_t *out, const uint8_t *raw, uint32_t w, uint32_t h,
                   uint32_t mode);

} // namespace qv::epc
