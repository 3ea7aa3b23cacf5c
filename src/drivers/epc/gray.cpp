// Gray (amplitude) images from the raw samples, and from the confidences a
// distance decode left behind.
#include "base/log.h"
#include "drivers/epc/kernel_frames.h"
#include "drivers/epc/kernel_modes.h"

namespace qv::epc {

bool calc_gray(qvoro_drv_t *, uint16_t *out, const uint8_t *raw, uint32_t w, uint32_t h,
               uint32_t mode) {
    // A false return leaves out untouched. The pixel count must be a multiple of 4, and row-pair
    // arrangements must pass the height check as well.
    if (!out || !raw || uint64_t(w) * h % 4 != 0)
        return false;
    kern::Arr arr;
    if (!arrangement(mode, &arr))
        return false;
    if ((arr == kern::Arr::four_pairs || arr == kern::Arr::two_pairs) && !pair_height_ok(h))
        return false;
    kern::loops().gray(out, raw, w, h, arr);
    return true;
}

bool imx_calc_gray(qvoro_drv_t *, uint16_t *out, const uint8_t *raw, uint32_t w, uint32_t h,
                   uint32_t mode) {
    // Phase frames get their gray in decode_gray instead, from the distance kernel's confidences.
    if (mode == kModeImxPhase || mode == kMode4DcsPairs) {
        QV_LOG(QV_LOG_ERR, "[%s] [%s]Not support Mode!\n", __func__);
        return false;
    }
    if (!out || !raw || mode != kMode4Dcs || uint64_t(w) * h % 4 != 0)
        return false;
    kern::loops().gray(out, raw, w, h, kern::Arr::imx_four);
    return true;
}

// The square root of a 32-bit confidence stays below 65536, which is why 16-bit output is wide
// enough.
void fast_sqrt_n(uint16_t *out, const uint32_t *c, size_t n) { kern::loops().sqrt_n(out, c, n); }

} // namespace qv::epc
