// Placeholder kernels; the real ones replace this file.
#include "kernels.h"

namespace qv::epc {

// Each function ignores its arguments and returns a constant: zero for the per-value helpers,
// false for the frame kernels.
int32_t phase15(int32_t, int32_t) { return 0; }
uint16_t fast_sqrt(uint32_t) { return 0; }
// False means dst and conf keep their previous contents, so callers must not read them as results.
bool calc_dist_nocalib(qvoro_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t,
                       uint32_t) {
    return false;
}
bool calc_dist_calib(qvoro_drv_t *, uint16_t *, uint32_t *, const uint8_t *, uint32_t, uint32_t,
                     uint32_t) {
    return false;
}
bool calc_gray(qvoro_drv_t *, uint16_t *, const uint8_t *, uint32_t, uint32_t, uint32_t) { return false; }

} // namespace qv::epc
