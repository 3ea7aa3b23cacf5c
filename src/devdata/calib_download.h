// The calibration download: the camera's calibration pack fetched through
// the capture path and installed as the device's calibration file.
#pragma once

#include "qvoro.h"

namespace qv::calib {

// Stops capture and sets its configuration to 4 frame buffers without
// callbacks or recording (left so), streams the pack in data-upload mode and
// installs it; the camera is back in normal mode and capture stopped on
// return. True when a calibration file was installed. `dev` is open; the
// caller holds the API counter or is opening the device.
bool load_from_dev(qvoro_dev_t *dev);

} // namespace qv::calib
