// Parameters, registers and filter switches of an open device.
#include "core/device.h"
#include "base/log.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// Carries parameter, register and filter requests from the application to an open device. A
// parameter batch is copied into wire records, sent, and only after the device accepts it do the
// library's cached values and the driver hooks follow. Reads take the same route back into the
// caller's items. Filter calls go to the device's driver instead, which is looked up on first need
// and then kept in ll->drv.
constexpr uint8_t kSysCalibWireId = 18;

// Values are little-endian: bytes 0x2C, 0x01 give 44 + 256 = 300.
uint16_t u16_of(const qvoro_param_item_t &it) {
    return static_cast<uint16_t>(it.value[0] | it.value[1] << 8);
}

// Each byte is widened to uint32_t before its shift; as an int, a top byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t u32_of(const qvoro_param_item_t &it) {
    return uint32_t(it.value[0]) | uint32_t(it.value[1]) << 8 | uint32_t(it.value[2]) << 16 |
           uint32_t(it.value[3]) << 24;
}

// What the library and the driver learn from an acknowledged batch.
void apply_side_effects(qvoro_lldev_t *ll, const qvoro_param_item_t *items, int32_t n) {
    qvoro_drv_t *drv = ll->drv;
    // No driver may be bound yet. The hooks are then skipped, but the frame rate and modulation
    // frequency are still recorded.
    const qvoro_drv_ops_t *ops = drv ? drv->ops : nullptr;
    // Items are taken in the order given, so when an id appears twice the last one decides the
    // cached value.
    for (int32_t i = 0; i < n; ++i) {
        const qvoro_param_item_t &it = items[i];
        switch (it.id) {
        case QVORO_PARAM_FRAME_RATE:
            QV_LOGN("_qvoro_param_batch_set", QV_LOG_DBG, "[%s] Set FPS:%d\n",
                    static_cast<int>(u32_of(it)));
            // The retrieval timeouts are derived from this. A value of 0 may be stored, as
            // fps_or_default replaces it with 20 when it is read.
            ll->fps = static_cast<int32_t>(u32_of(it));
            break;
        case QVORO_PARAM_INTG_TIME:
        case QVORO_PARAM_HDR_INTG_TIME:
            // One hook serves both integration times; its last argument is 0 for the normal one
            // and 1 for the HDR one.
            if (ops && ops->on_update_intg_time)
                ops->on_update_intg_time(drv, u16_of(it), it.id == QVORO_PARAM_INTG_TIME ? 0 : 1);
            break;
        case QVORO_PARAM_MODE:
            if (ops && ops->on_update_mode)
                ops->on_update_mode(drv, u32_of(it));
            break;
        case QVORO_PARAM_MOD_FREQ:
            if (ops && ops->event_freq_change)
                ops->event_freq_change(drv, u32_of(it), 0);
            // The start of a capture compares the device's frequency with this copy and calls
            // event_freq_change only if they differ, so keeping it current avoids a second event
            // for the same change.
            ll->mod_freq = u32_of(it);
            break;
        case QVORO_PARAM_RAW_DIV:
            if (ops && ops->on_update_raw_div)
                ops->on_update_raw_div(drv, u16_of(it));
            break;
        default:
            break;
        }
    }
}

bool param_set(qvoro_dev_t *dev, const qvoro_param_item_t *items, int32_t n) {
    if (!items || n <= 0)
        return false;
    // May throw when memory runs out; the exported caller catches it and returns false.
    std::vector<qvoro_param_wire_t> wire(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        uint8_t id = static_cast<uint8_t>(items[i].id);
        // Only the wire record gets the replaced id. The caller's items stay as they were, and
        // apply_side_effects works from those.
        wire[i].id = id == QVORO_PARAM_SYS_CALIB_ALIAS ? kSysCalibWireId : id;
        wire[i].len = items[i].len;
        memcpy(wire[i].value, items[i].value, sizeof wire[i].value);
    }
    QV_LOGN("_qvoro_param_batch_set", QV_LOG_TRC, "[%s] set %d param\n", n);
    if (!qvoro_ll_param_set(dev->ll, wire.data(), n))
        return false;
    // Must come after the send succeeded: a refused batch would otherwise leave the library and
    // driver with settings the device does not have.
    apply_side_effects(dev->ll, items, n);
    return true;
}

} // namespace

namespace qv {

// Sends the ids with length 0 and lets the lower layer fill in the records. The caller's items are
// written only after the whole read succeeded, so on failure they keep their old contents. A
// failed allocation is caught here because qvoro_param_batch_get has no handler of its own.
bool param_get(qvoro_dev_t *dev, qvoro_param_item_t *items, int32_t n) {
    if (!items || n <= 0)
        return false;
    try {
        std::vector<qvoro_param_wire_t> wire(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            wire[i] = qvoro_param_wire_t{static_cast<uint8_t>(items[i].id), 0, {}};
        QV_LOGN("_qvoro_param_batch_get", QV_LOG_TRC, "[%s] get %d param\n", n);
        if (!qvoro_ll_param_get(dev->ll, wire.data(), n))
            return false;
        for (int32_t i = 0; i < n; ++i) {
            items[i].len = wire[i].len;
            memcpy(items[i].value, wire[i].value, sizeof items[i].value);
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Returns the driver bound to the device, binding one on the first call. `fn` is the caller's
// name, used for the log line. A failed lookup stores nothing, so the next call tries again.
qvoro_drv_t *dev_driver(qvoro_dev_t *dev, const char *fn) {
    qvoro_lldev_t *ll = dev->ll;
    if (!ll->drv) {
        const qvoro_drv_t *row = qvoro_drv_find(dev);
        if (!row) {
            QV_LOGN(fn, QV_LOG_ERR, "[%s] cannot find driver for device: product=%s\n",
                    dev->product);
            return nullptr;
        }
        // The table row is const and is not used directly; the device works with what
        // drv_bind_copy returns.
        ll->drv = drv_bind_copy(row);
    }
    return ll->drv;
}

} // namespace qv

extern "C" {

bool qvoro_param_batch_set(qvoro_dev_t *dev, const qvoro_param_item_t *items, int32_t n) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok()) {
        qv::log_null_device(__func__);
        return false;
    }
    try {
        return param_set(dev, items, n);
    } catch (...) {
        return false;
    }
}

bool qvoro_param_batch_get(qvoro_dev_t *dev, qvoro_param_item_t *items, int32_t n) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok()) {
        qv::log_null_device(__func__);
        return false;
    }
    return qv::param_get(dev, items, n);
}

bool qvoro_reg_batch_write(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base,
                           const uint32_t *values, uint32_t count) noexcept {
    QV_LOG(QV_LOG_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", int(target),
           static_cast<int>(reg_base), static_cast<int>(count), static_cast<const void *>(values));
    qv::ApiCall call(dev);
    if (!call.ok()) {
        qv::log_null_device(__func__);
        return false;
    }
    return qvoro_ll_reg_write(dev->ll, target, reg_base, values, static_cast<uint16_t>(count));
}

bool qvoro_reg_batch_read(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
                          uint32_t count) noexcept {
    QV_LOG(QV_LOG_TRC, "[%s] target=%d,reg_base=%d,reg_cnt=%d,val_buf=%p\n", int(target),
           static_cast<int>(reg_base), static_cast<int>(count), static_cast<void *>(values));
    qv::ApiCall call(dev);
    if (!call.ok()) {
        qv::log_null_device(__func__);
        return false;
    }
    return qvoro_ll_reg_read(dev->ll, target, reg_base, values, static_cast<uint16_t>(count));
}

int32_t qvoro_filter_enable(qvoro_dev_t *dev, uint32_t filter_id, void *filter_arg) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok())
        return -1;
    qvoro_drv_t *drv = qv::dev_driver(dev, __func__);
    if (!drv)
        return -1;
    // 1 means the driver accepted the filter; 0 means it refused or has no such hook. The -1 above
    // is kept for an unusable handle or a missing driver.
    return drv->ops->filter_enable && drv->ops->filter_enable(drv, filter_id, filter_arg) ? 1 : 0;
}

int32_t qvoro_filter_disable(qvoro_dev_t *dev, uint32_t filter_id) noexcept {
    qv::ApiCall call(dev);
    if (!call.ok())
        return -1;
    qvoro_drv_t *drv = qv::dev_driver(dev, __func__);
    if (!drv)
        return -1;
    return drv->ops->filter_disable && drv->ops->filter_disable(drv, filter_id) ? 1 : 0;
}

} // extern "C"
