// Downloading the camera's calibration pack and installing it as the local
// calibration parameter file.
#include "core/log.h"
#include "qvoro.h"

extern "C" {

bool qvoro_param_load_from_dev(qvoro_dev_t *dev) {
    (void)dev;
    QV_LOG(QV_LOG_ERR, "[%s] calibration download not available\n");
    return false;
}

} // extern "C"
