// Exported calibration-file calls: open and close of a calibration
// parameter file, and the calibration download.
#include "api/boundary.h"
#include "devdata/calib_download.h"
#include "devdata/param_file.h"

extern "C" {

int32_t qvoro_param_open_file(qvoro_param_t *param, const char *path) noexcept {
    return qv::api::guard(__func__, int32_t{0}, [&] { return qv::param::open_file(param, path); });
}

void qvoro_param_close(qvoro_param_t *param) noexcept {
    qv::api::guard_void(__func__, [&] { qv::param::close(param); });
}

bool qvoro_param_load_from_dev(qvoro_dev_t *dev) noexcept {
    return qv::api::device_call(__func__, dev, false, [&] { return qv::calib::load_from_dev(dev); });
}

} // extern "C"
