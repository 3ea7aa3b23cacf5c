// The transport dispatch the device room calls: each operation goes to the
// device's bound transport, or, for an unbound device being opened, to each
// transport in registry order. The exported qvoro_ll_ calls wrap these.
#pragma once

#include "qvoro.h"

#include <cstdint>

namespace qv::ll {

// Every transport's init in registry order; false (and a log line) at the
// first that fails, later ones are not initialised.
bool init();
void uninit();
// Library log level 0..5; each transport maps it to its own verbosity.
void set_debug(uint32_t level);

// A bound device goes to its own transport; an unbound one is offered to
// USB, then to the replay file. The device, or null.
qvoro_lldev_t *dev_open(qvoro_lldev_t *lldev);
qvoro_lldev_t *dev_open_by_fd(qvoro_lldev_t *lldev, int32_t fd);
void dev_close(qvoro_lldev_t *lldev);
// Fills up to `max` descriptors from each transport in turn.
int32_t dev_list(qvoro_dev_desc_t *desc, int32_t max);

// The bound transport's operation. A null or unbound device, or a
// transport that leaves the slot empty, gets 0, false or nothing. Small
// arguments are cut to the table's widths (write, cmd and target 8 bits,
// value and count 16 bits).
bool exe_cmd(qvoro_lldev_t *lldev, uint32_t write, uint32_t cmd, uint32_t value, uint8_t *data,
             uint32_t len, uint32_t timeout_ms);
int32_t tx_data(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len);
void cap_abort(qvoro_lldev_t *lldev);
bool cap_start(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user);
bool cap_stop(qvoro_lldev_t *lldev);
bool dev_reset(qvoro_lldev_t *lldev, uint32_t target);
bool reg_write(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base, const uint32_t *values,
               uint32_t count);
bool reg_read(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base, uint32_t *values,
              uint32_t count);
bool param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n);
bool param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n);

} // namespace qv::ll
