// The exported qvoro_ll_ entry points: they narrow their arguments and call
// the device's bound transport, or offer an unbound device to each transport
// in registry order.
#include "transport/lldev.h"
#include "base/log.h"
#include "transport/registry.h"

namespace qv {

const qvoro_ll_ops_t *g_ll_registry[kTransportCount] = {&usb_ll_ops, &file_ll_ops};

} // namespace qv

namespace {

const qvoro_ll_ops_t *bound(qvoro_lldev_t *lldev) { return lldev ? lldev->desc.ops : nullptr; }

} // namespace

extern "C" {

bool qvoro_ll_init(void) noexcept {
    for (int i = 0; i < qv::kTransportCount; ++i) {
        const qvoro_ll_ops_t *ops = qv::g_ll_registry[i];
        if (ops->init && !ops->init()) {
            QV_LOGN("qvoro_ll_init", QV_LOG_ERR, "[%s] ll_init failed: ll[%d]\n", i);
            return false;
        }
    }
    return true;
}

void qvoro_ll_uninit(void) noexcept {
    for (const qvoro_ll_ops_t *ops : qv::g_ll_registry)
        if (ops->uninit)
            ops->uninit();
}

void qvoro_ll_set_debug(uint32_t level) noexcept {
    for (const qvoro_ll_ops_t *ops : qv::g_ll_registry)
        if (ops->set_debug)
            ops->set_debug(level);
}

qvoro_lldev_t *qvoro_ll_dev_open(qvoro_lldev_t *lldev) noexcept {
    if (!lldev)
        return nullptr;
    if (const qvoro_ll_ops_t *ops = bound(lldev))
        return ops->dev_open ? ops->dev_open(lldev) : nullptr;
    for (const qvoro_ll_ops_t *ops : qv::g_ll_registry)
        if (ops->dev_open)
            if (qvoro_lldev_t *r = ops->dev_open(lldev))
                return r;
    return nullptr;
}

qvoro_lldev_t *qvoro_ll_dev_open_by_fd(qvoro_lldev_t *lldev, int32_t fd) noexcept {
    if (!lldev)
        return nullptr;
    if (const qvoro_ll_ops_t *ops = bound(lldev))
        return ops->dev_open_by_fd ? ops->dev_open_by_fd(lldev, fd) : nullptr;
    for (const qvoro_ll_ops_t *ops : qv::g_ll_registry)
        if (ops->dev_open_by_fd)
            if (qvoro_lldev_t *r = ops->dev_open_by_fd(lldev, fd))
                return r;
    return nullptr;
}

void qvoro_ll_dev_close(qvoro_lldev_t *lldev) noexcept {
    if (const qvoro_ll_ops_t *ops = bound(lldev); ops && ops->dev_close)
        ops->dev_close(lldev);
}

int32_t qvoro_ll_dev_list(qvoro_dev_desc_t *desc, int32_t max) noexcept {
    if (!desc || max <= 0)
        return 0;
    int32_t found = 0;
    for (const qvoro_ll_ops_t *ops : qv::g_ll_registry) {
        if (found >= max)
            break;
        if (ops->dev_list)
            found += ops->dev_list(desc + found, max - found);
    }
    return found;
}

bool qvoro_ll_exe_cmd(qvoro_lldev_t *lldev, uint32_t write, uint32_t cmd, uint32_t value,
                      uint8_t *data, uint32_t len, uint32_t timeout_ms) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->exe_cmd &&
           ops->exe_cmd(lldev, static_cast<uint8_t>(write != 0), static_cast<uint8_t>(cmd),
                        static_cast<uint16_t>(value), data, len, timeout_ms);
}

int32_t qvoro_ll_tx_data(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->tx_data ? ops->tx_data(lldev, data, len) : 0;
}

void qvoro_ll_cap_abort(qvoro_lldev_t *lldev) noexcept {
    if (const qvoro_ll_ops_t *ops = bound(lldev); ops && ops->cap_abort)
        ops->cap_abort(lldev);
}

bool qvoro_ll_cap_start(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->cap_start && ops->cap_start(lldev, arg, cb, user);
}

bool qvoro_ll_cap_stop(qvoro_lldev_t *lldev) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->cap_stop && ops->cap_stop(lldev);
}

bool qvoro_ll_dev_reset(qvoro_lldev_t *lldev, uint32_t target) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->dev_reset && ops->dev_reset(lldev, static_cast<uint8_t>(target));
}

bool qvoro_ll_reg_write(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base,
                        const uint32_t *values, uint32_t count) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->reg_write &&
           ops->reg_write(lldev, static_cast<uint8_t>(target), reg_base, values,
                          static_cast<uint16_t>(count));
}

bool qvoro_ll_reg_read(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base,
                       uint32_t *values, uint32_t count) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->reg_read &&
           ops->reg_read(lldev, static_cast<uint8_t>(target), reg_base, values,
                         static_cast<uint16_t>(count));
}

bool qvoro_ll_param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->param_set && ops->param_set(lldev, items, n);
}

bool qvoro_ll_param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) noexcept {
    const qvoro_ll_ops_t *ops = bound(lldev);
    return ops && ops->param_get && ops->param_get(lldev, items, n);
}

} // extern "C"
