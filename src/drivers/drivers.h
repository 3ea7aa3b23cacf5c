// The sensor-driver registry and what the families share.
#pragma once

#include "qvoro.h"

namespace qv::drivers {

// The registry row whose model code is the middle token of the device's
// product string, or null (see qvoro_drv_find).
qvoro_drv_t *find(qvoro_dev_t *dev);

} // namespace qv::drivers

namespace qv {

extern const qvoro_drv_ops_t ti_drv_ops;
namespace epc {
extern const qvoro_drv_ops_t drv_ops;
// The SONY IMX family: the EPC driver code with the IMX facts.
extern const qvoro_drv_ops_t imx_drv_ops;
}

// Which default lens record a family uses.
enum class LensFamily { Epc, Imx };

// The family's process-wide default lens record (a copy).
qvoro_lens_param_t lens_default(LensFamily family);
// Replaces it (a driver that found a lens file at init).
void lens_default_set(LensFamily family, const qvoro_lens_param_t &lens);

// The family record scaled to a W x H frame: false (nothing written) when
// W or H is below 1, or, with a warning, when the record's size is not an
// integer multiple of the frame's, logged under the calling driver's
// operation name.
bool lens_param_scale(const qvoro_lens_param_t &family, qvoro_lens_param_t *out, int32_t w,
                      int32_t h, const char *log_name);

} // namespace qv
