// Exported transport calls: raw access to a device's transport for
// applications, and transport start-up.
#include "api/boundary.h"
#include "transport/dispatch.h"

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

// Passes each raw transport call to its namesake in qv::ll inside a guard, so that an exception
// does not cross the C interface. When that happens the caller gets the fallback named in the
// call: false, null or 0 by return type. Arguments are forwarded as they come and no state is kept
// here, so the handling of null handles and ranges lies with qv::ll.
bool qvoro_ll_init(void) noexcept { return guard(__func__, false, [] { return qv::ll::init(); }); }

void qvoro_ll_uninit(void) noexcept { guard_void(__func__, [] { qv::ll::uninit(); }); }

void qvoro_ll_set_debug(uint32_t level) noexcept {
    guard_void(__func__, [&] { qv::ll::set_debug(level); });
}

qvoro_lldev_t *qvoro_ll_dev_open(qvoro_lldev_t *lldev) noexcept {
    return guard(__func__, static_cast<qvoro_lldev_t *>(nullptr),
                 [&] { return qv::ll::dev_open(lldev); });
}

qvoro_lldev_t *qvoro_ll_dev_open_by_fd(qvoro_lldev_t *lldev, int32_t fd) noexcept {
    return guard(__func__, static_cast<qvoro_lldev_t *>(nullptr),
                 [&] { return qv::ll::dev_open_by_fd(lldev, fd); });
}

void qvoro_ll_dev_close(qvoro_lldev_t *lldev) noexcept {
    // There is no result to return, so the caller is not told by this call if closing was cut
    // short.
    guard_void(__func__, [&] { qv::ll::dev_close(lldev); });
}

int32_t qvoro_ll_dev_list(qvoro_dev_desc_t *desc, int32_t max) noexcept {
    // The fallback is 0, not a negative count, unlike qvoro_rec_nodes with its -1.
    return guard(__func__, int32_t{0}, [&] { return qv::ll::dev_list(desc, max); });
}

bool qvoro_ll_exe_cmd(qvoro_lldev_t *lldev, uint32_t write, uint32_t cmd, uint32_t value,
                      uint8_t *data, uint32_t len, uint32_t timeout_ms) noexcept {
    return guard(__func__, false, [&] {
        // Capturing by reference is enough, as guard has to run the lambda before it can return
        // the result.
        return qv::ll::exe_cmd(lldev, write, cmd, value, data, len, timeout_ms);
    });
}

int32_t qvoro_ll_tx_data(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len) noexcept {
    // After a caught exception the 0 does not tell how much of the data had gone out.
    return guard(__func__, int32_t{0}, [&] { return qv::ll::tx_data(lldev, data, len); });
}

void qvoro_ll_cap_abort(qvoro_lldev_t *lldev) noexcept {
    guard_void(__func__, [&] { qv::ll::cap_abort(lldev); });
}

bool qvoro_ll_cap_start(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb,
                        void *user) noexcept {
    // The guard covers the start call only; it cannot catch what cb throws on another thread.
    return guard(__func__, false, [&] { return qv::ll::cap_start(lldev, arg, cb, user); });
}

bool qvoro_ll_cap_stop(qvoro_lldev_t *lldev) noexcept {
    return guard(__func__, false, [&] { return qv::ll::cap_stop(lldev); });
}

bool qvoro_ll_dev_reset(qvoro_lldev_t *lldev, uint32_t target) noexcept {
    return guard(__func__, false, [&] { return qv::ll::dev_reset(lldev, target); });
}

bool qvoro_ll_reg_write(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base,
                        const uint32_t *values, uint32_t count) noexcept {
    return guard(__func__, false,
                 [&] { return qv::ll::reg_write(lldev, target, reg_base, values, count); });
}

bool qvoro_ll_reg_read(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base,
                       uint32_t *values, uint32_t count) noexcept {
    // On false, do not rely on the contents of values.
    return guard(__func__, false,
                 [&] { return qv::ll::reg_read(lldev, target, reg_base, values, count); });
}

bool qvoro_ll_param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) noexcept {
    return guard(__func__, false, [&] { return qv::ll::param_set(lldev, items, n); });
}

bool qvoro_ll_param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) noexcept {
    return guard(__func__, false, [&] { return qv::ll::param_get(lldev, items, n); });
}

} // extern "C"
