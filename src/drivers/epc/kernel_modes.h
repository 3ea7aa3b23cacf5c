// The per-arrangement distance kernels behind calc_dist_nocalib and
// calc_dist_calib, for callers that know the arrangement already. Same
// arguments and results as the dispatchers in kernels.h.
#pragma once

#include "drivers/epc/kernel_frames.h"
#include "drivers/epc/kernels.h"

namespace qv::epc {

// Uncalibrated.
bool calc_dist_4dcs(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                    uint32_t w, uint32_t h, uint32_t mode);
bool calc_dist_4dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                        uint32_t w, uint32_t h, uint32_t mode);
bool calc_dist_2dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                        uint32_t w, uint32_t h, uint32_t mode);
bool calc_dist_sport(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                     uint32_t w, uint32_t h, uint32_t mode);

// Calibrated; each takes the driver's `lock`.
bool calc_dist_calib_drnu_lut_4dcs(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                   const uint8_t *raw, uint32_t w, uint32_t h, uint32_t mode);
bool calc_dist_calib_drnu_lut_4dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                       const uint8_t *raw, uint32_t w, uint32_t h, uint32_t mode);
bool calc_dist_calib_drnu_lut_2dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                       const uint8_t *raw, uint32_t w, uint32_t h, uint32_t mode);
bool calc_dist_calib_drnu_lut_sport(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                    const uint8_t *raw, uint32_t w, uint32_t h, uint32_t mode);

// Terms every distance kernel ends with: wrap(K + L * (d + U) / 32768).
struct FinalTerms {
    int64_t l; // 32768 x system gain, or 32768
    int64_t k; // system offset, or 0
    int64_t u; // user offset, or 0
};
FinalTerms final_terms(const State &st);

// The sample arrangement of a kernel mode (by its low byte and the row-pair
// bit); false for an unknown mode.
inline bool arrangement(uint32_t mode, kern::Arr *arr) {
    switch (mode & 0xFF) {
    case 4:
        *arr = kern::Arr::four;
        return true;
    case 2:
        *arr = mode & kModePairs ? kern::Arr::four_pairs : kern::Arr::sport;
        return true;
    case 1:
        *arr = kern::Arr::two_pairs;
        return true;
    default:
        return false;
    }
}

// Four-plane and sport frames (modes 4 and 2) as calc_dist_nocalib and
// calc_dist_calib give them, but written in image row order, each row
// through `post` as soon as it is finished. False without writing for any
// other mode.
bool calc_dist_nocalib_rows(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                            uint32_t w, uint32_t h, uint32_t mode, const kern::RowPost &post);
bool calc_dist_calib_rows(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                          uint32_t w, uint32_t h, uint32_t mode, const kern::RowPost &post);

using DistKernel = bool (*)(qvoro_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t,
                            uint32_t);

// The row-pair arrangements need an even height of at least 4 rows.
inline bool pair_height_ok(uint32_t h) { return h >= 4 && h % 2 == 0; }

} // namespace qv::epc
