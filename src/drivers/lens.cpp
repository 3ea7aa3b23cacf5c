// Family default lens parameters and their scaling to a frame size.
#include "base/log.h"
#include "drivers/drivers.h"

#include <mutex>

namespace qv {

namespace {

constexpr qvoro_lens_param_t kEpcOptics = {
    157.262, 122.083, 210.783, 204.817,
    {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954}, 320, 240};

std::mutex g_lens_mu;
qvoro_lens_param_t g_epc = kEpcOptics;
// The IMX cameras carry the EPC optics scaled to their twice as large
// image: centre and focal lengths in pixels double, distortion (of
// normalised coordinates) stays.
qvoro_lens_param_t g_imx = [] {
    qvoro_lens_param_t l = kEpcOptics;
    l.cx *= 2;
    l.cy *= 2;
    l.fx *= 2;
    l.fy *= 2;
    l.img_w = 640;
    l.img_h = 480;
    return l;
}();

qvoro_lens_param_t &slot(LensFamily f) { return f == LensFamily::Epc ? g_epc : g_imx; }

} // namespace

qvoro_lens_param_t lens_default(LensFamily family) {
    std::lock_guard<std::mutex> g(g_lens_mu);
    return slot(family);
}

void lens_default_set(LensFamily family, const qvoro_lens_param_t &lens) {
    std::lock_guard<std::mutex> g(g_lens_mu);
    slot(family) = lens;
}

bool lens_param_scale(const qvoro_lens_param_t &family, qvoro_lens_param_t *out, int32_t w,
                      int32_t h, const char *log_name) {
    if (!out || w < 1 || h < 1)
        return false;
    if (family.img_w % w != 0 || family.img_h % h != 0) {
        QV_LOGN(log_name, QV_LOG_WRN,
                "[%s] lens param not match the frame size: lens: %dx%d, frame: %dx%d\n",
                family.img_w, family.img_h, w, h);
        return false;
    }
    const double sx = family.img_w / w, sy = family.img_h / h;
    *out = family;
    out->cx = family.cx / sx;
    out->cy = family.cy / sy;
    out->fx = family.fx / sx;
    out->fy = family.fy / sy;
    out->img_w = w;
    out->img_h = h;
    return true;
}

} // namespace qv
