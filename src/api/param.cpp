// Exported parameter, register and filter-switch calls.
#include "api/boundary.h"
#include "core/params.h"
#include "drivers/drivers.h"

using qv::api::device_call;
using qv::api::no_line;

extern "C" {

// items and n are not checked here; only the handle is. A refused handle logs the default null
// device line and returns false.
bool qvoro_param_batch_set(qvoro_dev_t *dev, const qvoro_param_item_t *items, int32_t n) noexcept {
    return device_call(__func__, dev, false, [&] { return qv::dev::param_set(dev, items, n); });
}

bool qvoro_param_batch_get(qvoro_dev_t *dev, qvoro_param_item_t *items, int32_t n) noexcept {
    return device_call(__func__, dev, false, [&] { return qv::dev::param_get(dev, items, n); });
}

bool qvoro_reg_batch_write(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base,
                           const uint32_t *values, uint32_t count) noexcept {
    // Written before the handle check, and shows the address of the values, not their contents.
    // The casts suit %d, so a reg_base of 2147483648 prints as a negative number.
    QV_LOG(QV_LOG_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", int(target),
           static_cast<int>(reg_base), static_cast<int>(count), static_cast<const void *>(values));
    return device_call(__func__, dev, false,
                       [&] { return qv::dev::reg_write(dev, target, reg_base, values, count); });
}

bool qvoro_reg_batch_read(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                          uint32_t count) noexcept {
    QV_LOG(QV_LOG_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", int(target),
           static_cast<int>(reg_base), static_cast<int>(count), static_cast<void *>(values));
    return device_call(__func__, dev, false,
                       [&] { return qv::dev::reg_read(dev, target, reg_base, values, count); });
}

// Returns -1 without a log line for a null or closed handle. The driver lookup is passed in as a
// function, and disable has to pass the same one to reach the same driver.
int32_t qvoro_filter_enable(qvoro_dev_t *dev, uint32_t filter_id, void *filter_arg) noexcept {
    return device_call(
        __func__, dev, int32_t{-1},
        [&] { return qv::dev::filter_enable(dev, qv::drivers::find, filter_id, filter_arg); },
        no_line);
}

int32_t qvoro_filter_disable(qvoro_dev_t *dev, uint32_t filter_id) noexcept {
    return device_call(
        __func__, dev, int32_t{-1},
        [&] { return qv::dev::filter_disable(dev, qv::drivers::find, filter_id); }, no_line);
}

// Only guarded: the handle is not checked here and the API counter is not held. Device close
// therefore does not wait for a caller still using the returned driver, who must keep the device
// open meanwhile.
qvoro_drv_t *qvoro_drv_find(qvoro_dev_t *dev) noexcept {
    return qv::api::guard(__func__, static_cast<qvoro_drv_t *>(nullptr),
                          [&] { return qv::drivers::find(dev); });
}

} // extern "C"
