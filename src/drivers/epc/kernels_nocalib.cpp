// Uncalibrated distance: the phase through one global scale and offset, a
// temperature correction in millimetres, the system calibration, the user
// offset and the wrap into the unambiguous range. EPC and IMX kernels.
#include "base/log.h"
#include "base/numeric.h"
#include "drivers/epc/kernel_frames.h"
#include "drivers/epc/kernel_modes.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace qv::epc {

namespace {

using kern::Arr;

// Whether every intermediate value of the distance fits 32 bits for any
// phase, so the narrow loops give exactly what 64-bit arithmetic gives.
bool fits_narrow(const kern::NoCalConst &c, bool mode4) {
    // Each product and sum below is held under half the 32-bit range.
    constexpr double lim = 1073741824.0; // 2^30
    const double range = double(c.range);
    if (c.range > 65535)
        return false;
    // The two forms scale differently: mode4 multiplies by q and divides by 32768, the others
    // multiply by scale_um and divide by 1000. The bound has to follow the form that will run.
    const double gain = mode4 ? std::fabs(double(c.q)) : std::fabs(double(c.scale_um));
    // With scale_um 1000, q is 32768: a range of 3000 gives 98304000 and passes, while 40000 gives
    // 1310720000 and falls back to wide arithmetic.
    if (range * gain >= lim)
        return false;
    const double d2 = range * gain / (mode4 ? 32768.0 : 1000.0);
    const double v = d2 + std::fabs(double(c.o));
    const double l = std::fabs(double(c.l));
    // Follows the remaining steps in order: the offset, the system gain in 1/32768 units, then the
    // system offset with one more range for the wrap.
    return v < lim && l * v < lim && std::fabs(double(c.k)) + l * v / 32768 + range < lim;
}

// The frame's constants: scale, offset less the rounded temperature term,
// system and user terms.
kern::NoCalConst constants(State *st, Arr arr) {
    // Copied out under the lock so that the arithmetic and the whole frame can run without holding
    // it.
    int32_t scale_um, offset_mm;
    int16_t cal_cb, cal_ib;
    {
        // Only scalars, but a remount on another thread writes them.
        std::lock_guard<std::mutex> g(st->lock);
        scale_um = st->calib.scale_um;
        offset_mm = st->calib.offset_mm;
        cal_cb = st->calib.cal_cb;
        cal_ib = st->calib.cal_ib;
    }
    // Correction in millimetres: each temperature's difference from its calibration value times
    // its coefficient, over 10. Differences of 50 and 0 with a first coefficient of 2 give 10 mm.
    const float t = float(st->temp_cb - cal_cb) * st->tcoef_cb / 10.0f +
                    float(st->temp_ib - cal_ib) * st->tcoef_ib / 10.0f;
    const FinalTerms fin = final_terms(*st);
    kern::NoCalConst c{};
    c.range = st->range_mm;
    c.scale_um = scale_um;
    // The scale as a 1/32768 fixed-point factor: 1000 becomes 32768 and 1500 becomes 49152. The
    // product is 64-bit because it leaves 32 bits once scale_um reaches 65536.
    c.q = int64_t(scale_um) * 32768 / 1000;
    // The correction is rounded to whole millimetres before it is subtracted: offset 100,
    // correction 12.6 and user offset 5 give 100 - 13 + 5 = 92.
    c.o = int64_t(offset_mm) - qv::trunc_i32(std::round(t)) + fin.u;
    c.l = fin.l;
    c.k = fin.k;
    // Reads the fields set above, so it must come after them.
    c.narrow = fits_narrow(c, arr == Arr::four || arr == Arr::imx_four);
    // Both bounds belong to the lower choice: 12000000 picks 0, 24000000 picks 1 and anything
    // higher picks 2.
    c.sport_pick = st->mod_freq <= 12000000 ? 0 : (st->mod_freq <= 24000000 ? 1 : 2);
    return c;
}

// Has no failure of its own, so callers must have checked the pointers and the frame shape.
bool run(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw, uint32_t w,
         uint32_t h, Arr arr, const kern::RowPost *post = nullptr) {
    kern::loops().nocalib(kern::Frame{raw, dst, conf, w, h, post}, constants(state(drv), arr), arr);
    return true;
}

bool args_ok(qvoro_drv_t *drv, const void *dst, const void *conf, const void *raw) {
    return drv && drv->priv && dst && conf && raw;
}

// The product is taken in 64 bits so that a large frame cannot wrap to a multiple of four.
bool quads(uint32_t w, uint32_t h) { return uint64_t(w) * h % 4 == 0; }

} // namespace

// Shared with the calibrated kernels. The starting values are the identity, so a disabled term
// changes nothing.
FinalTerms final_terms(const State &st) {
    FinalTerms f{32768, 0, 0};
    if (st.sys_calib_en) {
        // The gain becomes a multiplier in 1/32768 units, truncated: 1.0 gives 32768 and 1.01
        // gives 33095.
        f.l = qv::trunc_i32(32768.0f * st.sys_gain);
        f.k = qv::trunc_i32(st.sys_offset);
    }
    if (st.offset_en)
        f.u = st.offset_mm;
    return f;
}

bool calc_dist_4dcs(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                    uint32_t w, uint32_t h, uint32_t) {
    if (!args_ok(drv, dst, conf, raw) || !quads(w, h))
        return false;
    return run(drv, dst, conf, raw, w, h, Arr::four);
}

bool calc_dist_sport(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                     uint32_t w, uint32_t h, uint32_t) {
    if (!args_ok(drv, dst, conf, raw) || !quads(w, h))
        return false;
    return run(drv, dst, conf, raw, w, h, Arr::sport);
}

// Unlike the other kernels dispatched by calc_dist_nocalib, this one insists on its exact mode,
// even when called directly.
bool calc_dist_4dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                        uint32_t w, uint32_t h, uint32_t mode) {
    if (!args_ok(drv, dst, conf, raw) || mode != kMode4DcsPairs || !pair_height_ok(h))
        return false;
    return run(drv, dst, conf, raw, w, h, Arr::four_pairs);
}

bool calc_dist_2dcs_mbr(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                        uint32_t w, uint32_t h, uint32_t) {
    if (!args_ok(drv, dst, conf, raw) || !quads(w, h) || !pair_height_ok(h))
        return false;
    return run(drv, dst, conf, raw, w, h, Arr::two_pairs);
}

bool imx_calc_dist_calib_simple(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                                uint32_t w, uint32_t h, uint32_t mode) {
    // Tested before the pointers, so this mode is logged even when the other arguments are
    // unusable.
    if (mode == kMode4DcsPairs) {
        QV_LOG(QV_LOG_ERR, "[%s] [%s]Not support Mode!\n", __func__);
        return false;
    }
    if (!args_ok(drv, dst, conf, raw) || mode != kMode4Dcs || !quads(w, h))
        return false;
    return run(drv, dst, conf, raw, w, h, Arr::imx_four);
}

bool imx_calc_dist_phase(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                         uint32_t w, uint32_t h, uint32_t) {
    if (!args_ok(drv, dst, conf, raw))
        return false;
    // Neither the system gain nor its offset applies to phase words.
    const kern::NoCalConst n = constants(state(drv), Arr::two_pairs);
    // n.o already holds the calibration offset, the temperature correction and the user offset;
    // only the system terms are left behind.
    kern::PhaseConst c{n.range, n.scale_um, n.o, false};
    kern::NoCalConst probe = n;
    // The width check runs with a gain of one and no offset, matching the arithmetic used here;
    // the real system terms could force the wide path for nothing.
    probe.l = 32768;
    probe.k = 0;
    c.narrow = fits_narrow(probe, false);
    kern::loops().phase(kern::Frame{raw, dst, conf, w, h, nullptr}, c);
    return true;
}

bool calc_dist_nocalib_rows(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                            uint32_t w, uint32_t h, uint32_t mode, const kern::RowPost &post) {
    Arr arr;
    // Row post-processing is offered only for these two arrangements; a false return tells the
    // caller that no row was written.
    if (!arrangement(mode, &arr) || (arr != Arr::four && arr != Arr::sport))
        return false;
    return args_ok(drv, dst, conf, raw) && quads(w, h) && run(drv, dst, conf, raw, w, h, arr, &post);
}

bool calc_dist_nocalib(qvoro_drv_t *drv, uint16_t *dst, uint32_t *conf, const uint8_t *raw,
                       uint32_t w, uint32_t h, uint32_t mode) {
    // Indexed by kern::Arr.
    static constexpr DistKernel kernel[] = {calc_dist_4dcs, calc_dist_4dcs_mbr, calc_dist_2dcs_mbr,
                                            calc_dist_sport};
    Arr arr;
    // The index is valid only after arrangement has succeeded, so the order of the two operands
    // matters.
    return arrangement(mode, &arr) && kernel[int(arr)](drv, dst, conf, raw, w, h, mode);
}

} // namespace qv::epc
