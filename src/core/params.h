// Parameters, registers and filter switches of an open device: the service
// the exported calls wrap and the drivers and the calibration download use.
// None of these takes the API counter; the caller is already inside an API
// call (or opening the device).
#pragma once

#include "qvoro.h"

#include <cstdint>

namespace qv::dev {

// Finds a device's registry row by its product text (the driver room's
// lookup, handed down by the caller).
using DriverFind = qvoro_drv_t *(*)(qvoro_dev_t *dev);

// One batch to the camera. When the camera acknowledged it, the library and
// the driver learn from it, once: frame rate, integration times, mode,
// modulation frequency and raw divisor reach the driver's hooks.
bool param_set(qvoro_dev_t *dev, const qvoro_param_item_t *items, int32_t n);
// Fills length and value of each item whose id is given.
bool param_get(qvoro_dev_t *dev, qvoro_param_item_t *items, int32_t n);

// One parameter with a little-endian value of up to four bytes.
bool param_set_u32(qvoro_dev_t *dev, uint32_t id, uint8_t len, uint32_t value);

bool reg_write(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base, const uint32_t *values,
               uint32_t count);
bool reg_read(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
              uint32_t count);

// The driver of an open device, binding its registry row (found by `find`)
// when none is bound yet; null when no row matches (logged under `fn`).
qvoro_drv_t *driver(qvoro_dev_t *dev, DriverFind find, const char *fn);

// Filter switches through the device's driver: 1 accepted, 0 refused, -1
// without a driver.
int32_t filter_enable(qvoro_dev_t *dev, DriverFind find, uint32_t filter_id, void *arg);
int32_t filter_disable(qvoro_dev_t *dev, DriverFind find, uint32_t filter_id);

// A device's own copy of a registry row, and its release.
qvoro_drv_t *drv_bind_copy(const qvoro_drv_t *row);
void drv_free_copy(qvoro_drv_t *drv);

} // namespace qv::dev
