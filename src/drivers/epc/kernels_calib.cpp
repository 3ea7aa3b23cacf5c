// Calibrated distance: each pixel's phase is placed between its own DRNU
// reference planes and interpolated, with the temperature drift taken off
// in phase units. The payload is used under the driver's `lock`.
#include "base/log.h"
#include "drivers/epc/kernel_frames.h"
#include "drivers/epc/kernel_modes.h"

#include <cmath>
#include <mutex>

namespace qv::epc {

namespace {

using kern::Arr;

// Largest |pos| for which pos * range, and the final terms after it, stay
// within 32 bits; -1 when no position does.
int64_t narrow_pos_limit(int64_t range, const FinalTerms &f) {
    // Half the 32-bit range, so the sum of two values that pass these bounds still fits. The
    // checks run in doubles and cannot overflow themselves.
    constexpr double lim = 1073741824.0; // 2^30
    const double r = double(range), l = std::fabs(double(f.l)), u = std::fabs(double(f.u));
    // The last step adds the system offset to a value of at most 2^30 / 32768 plus one range, so a
    // large offset leaves no usable position.
    if (u >= lim || std::fabs(double(f.k)) + lim / 32768 + r >= lim)
        return -1;
    // run refuses a zero range first, so this never divides by zero. With range 3000, gain 32768,
    // user offset 100 and no system offset, the second bound wins: (32768 - 100) * 32768 / 3000 =
    // 356821.67, which returns 356820.
    double p = lim / r;
    if (l > 0)
        p = std::min(p, (lim / l - u) * 32768 / r);
    // Truncating and then taking one more off keeps rounding in the doubles from letting a
    // position over the bound.
    return p >= 2 ? int64_t(p) - 1 : -1;
}

// Temperature drift far beyond any sensor's is pinned (NaN to 0) so every
// phase minus it stays a 32-bit integer.
float pin_drift(float t) {
    // True only for NaN, which would pass through the clamp below because both of its comparisons
    // are false.
    if (!(t == t))
        return 0;
    return t < -1e9f ? -1e9f : (t > 1e9f ? 1e9f : t);
}

// Turns the mounted record and the driver state into kernel constants and runs the frame. Callers
// have checked the pointers and the frame size; this checks the record.
bool run(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw, uint32_t w,
         uint32_t h, Arr arr, const kern::RowPost *post = nullptr) {
    State *st = state(drv);
    // Held until the kernel returns, because k.planes points into the payload and a remount must
    // not replace it during a frame.
    std::lock_guard<std::mutex> g(st->lock);
    Calib &c = st->calib;
    // Reference planes hold only for the modulation frequency they were recorded at.
    if (!c.mounted() || c.drv.freq != st->mod_freq)
        return false;
    // A record that does not hold the planes it claims is never read.
    if (c.num_dist < 2 || c.payload.size() < size_t(c.num_dist) * c.plane_bytes / 2 || st->range_mm == 0)
        return false;
    kern::CalConst k{};
    // One reference step in phase units, with 32768 units to the full range: a step of 300 um at a
    // range of 3000 mm is 3.2768 units.
    k.r = float(c.step_um) * 32768.0f / (float(st->range_mm) * 1000.0f);
    // Planes per unit of mean phase, used to estimate where a phase falls: 51 planes with means
    // from 1000 to 26000 give 50 / 25000 = 0.002.
    k.s = float(c.num_dist - 1) / float(int32_t(c.mean_last) - int32_t(c.mean_first));
    k.t = pin_drift(float(st->temp_cb - c.cal_cb) * st->tcoef_cb_ph / 10.0f +
                    float(st->temp_ib - c.cal_ib) * st->tcoef_ib_ph / 10.0f);
    k.box_ph = float(st->box_len_ph);
    k.mean_first = c.mean_first;
    // Highest plane that still has a successor to interpolate towards: 48 for 50 planes. At least
    // two planes were required above, so it is never negative.
    k.last = c.num_dist - 2;
    k.planes = c.plane(0);
    // The stride counts 16-bit samples, while plane_bytes counts bytes.
    k.stride = c.plane_bytes / 2;
    const FinalTerms fin = final_terms(*st);
    k.range = st->range_mm;
    k.l = fin.l;
    k.k = fin.k;
    k.u = fin.u;
    // Needs the range and the final terms, so it is set after them.
    k.pos_lim = narrow_pos_limit(k.range, fin);
    kern::loops().calib(kern::Frame{raw, dst, conf, w, h, post}, k, arr);
    return true;
}

// Has to pass before state(drv) is used, which is why each entry point tests it first.
bool args_ok(qvoro_drv_t *drv, const void *dst, const void *conf, const void *raw) {
    return drv && drv->priv && dst && conf && raw;
}

// Reference planes hold one sample per pixel of the family's frame.
bool fits_planes(qvoro_drv_t *drv, uint32_t w, uint32_t h) {
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and be accepted.
    return uint64_t(w) * h <= state(drv)->fam->pixels();
}

// Shared gate of the kernels that need a pixel count divisible by four. `name` is the kernel name
// that appears in the log.
bool four_planes(const char *name, qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                 uint32_t w, uint32_t h, Arr arr, const kern::RowPost *post = nullptr) {
    if (!args_ok(drv, dst, conf, raw) || uint64_t(w) * h % 4 != 0)
        return false;
    if (!fits_planes(drv, w, h)) {
        QV_LOGE(name, QVORO_FAIL_ARG, "[%s] image size %dx%d not support\n", int(w), int(h));
        return false;
    }
    return run(drv, dst, conf, raw, w, h, arr, post);
}

} // namespace

bool calc_dist_calib_drnu_lut_4dcs(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                   const uint8_t *raw, uint32_t w, uint32_t h, uint32_t) {
    return four_planes(__func__, drv, dst, conf, raw, w, h, Arr::four);
}

bool calc_dist_calib_drnu_lut_sport(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                    const uint8_t *raw, uint32_t w, uint32_t h, uint32_t) {
    return four_planes(__func__, drv, dst, conf, raw, w, h, Arr::sport);
}

bool calc_dist_calib_drnu_lut_4dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                       const uint8_t *raw, uint32_t w, uint32_t h, uint32_t) {
    if (!args_ok(drv, dst, conf, raw))
        return false;
    if (w % 4 != 0) {
        QV_LOG(QV_LOG_ERR, "[%s] width %d not support\n", int(w));
        return false;
    }
    if (!pair_height_ok(h) || !fits_planes(drv, w, h)) {
        QV_LOG(QV_LOG_ERR, "[%s] image size %dx%d not support\n", int(w), int(h));
        return false;
    }
    return run(drv, dst, conf, raw, w, h, Arr::four_pairs);
}

// Also reached from imx_calc_dist_calib, so the sensor family is read from the state rather than
// passed in.
bool calc_dist_calib_drnu_lut_2dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf,
                                       const uint8_t *raw, uint32_t w, uint32_t h, uint32_t) {
    if (!args_ok(drv, dst, conf, raw))
        return false;
    if (w % 4 != 0 || !pair_height_ok(h) || !fits_planes(drv, w, h)) {
        QV_LOG(QV_LOG_ERR, "[%s] image size %dx%d not support\n", int(w), int(h));
        return false;
    }
    // The IMX form never judges a sample clipped.
    const bool imx = state(drv)->fam->kind == Kind::Imx;
    return run(drv, dst, conf, raw, w, h, imx ? Arr::imx_two_pairs : Arr::two_pairs);
}

bool imx_calc_dist_calib(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                         uint32_t w, uint32_t h, uint32_t mode) {
    if (mode == kMode4Dcs)
        return four_planes("calc_dist_calib_drnu_lut_2dcs_mbr", drv, dst, conf, raw, w, h,
                           Arr::imx_four);
    // Only the low byte selects the pair form; the higher bits are ignored here, after the exact
    // match above has had its turn.
    if ((mode & 0xFF) == 1)
        return calc_dist_calib_drnu_lut_2dcs_mbr(drv, dst, conf, raw, w, h, mode);
    return false;
}

bool calc_dist_calib_rows(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                          uint32_t w, uint32_t h, uint32_t mode, const kern::RowPost &post) {
    // Filled by arrangement only on success; the short-circuit order below keeps it from being
    // read otherwise.
    Arr arr;
    if (uint64_t(w) * h % 4 != 0 || !arrangement(mode, &arr) || (arr != Arr::four && arr != Arr::sport))
        return false;
    return four_planes(arr == Arr::four ? "calc_dist_calib_drnu_lut_4dcs" : "calc_dist_calib_drnu_lut_sport", drv,
                       dst, conf, raw, w, h, arr, &post);
}

bool calc_dist_calib(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                     uint32_t w, uint32_t h, uint32_t mode) {
    // Indexed by kern::Arr.
    static constexpr DistKernel kernel[] = {calc_dist_calib_drnu_lut_4dcs, calc_dist_calib_drnu_lut_4dcs_mbr,
                                            calc_dist_calib_drnu_lut_2dcs_mbr, calc_dist_calib_drnu_lut_sport};
    Arr arr;
    // arrangement must succeed before arr is used as an index. The table has four entries, so its
    // order has to follow the enumeration and any further value arrangement may yield needs its
    // own entry.
    return uint64_t(w) * h % 4 == 0 && arrangement(mode, &arr) && kernel[int(arr)](drv, dst, conf, raw, w, h, mode);
}

} // namespace qv::epc
