// Parameters, registers and filter switches of an open device.
#include "core/params.h"

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/log.h"
#include "core/device.h"
#include "transport/dispatch.h"

#include <cstring>

namespace {

// Translates between the callers' parameter items and the smaller wire records the transport
// takes, and keeps library and driver state in step with what the camera accepted. A set goes out
// first, and its effects are applied only after the transport reports success; a get copies back
// only on success. Filter switches go through the device's own driver copy, which is bound on
// first need and then kept in the device record.
constexpr uint8_t kSysCalibWireId = 18;

uint16_t u16_of(const qvoro_param_item_t &it) { return qv::bytes::get_le16(it.value); }
uint32_t u32_of(const qvoro_param_item_t &it) { return qv::bytes::get_le32(it.value); }

// What the library and the driver learn from an acknowledged batch.
void apply_side_effects(qv::dev::Device *ll, const qvoro_param_item_t *items, int32_t n) {
    qvoro_drv_t *drv = ll->drv;
    // Without a bound driver the hooks are skipped, but the frame rate and modulation frequency
    // are still recorded in the device.
    const qvoro_drv_ops_t *ops = drv ? drv->ops : nullptr;
    // Items are applied in batch order, so with a repeated id the last value stands and the hook
    // runs for each occurrence.
    for (int32_t i = 0; i < n; ++i) {
        const qvoro_param_item_t &it = items[i];
        switch (it.id) {
        case QVORO_PARAM_FRAME_RATE:
            QV_LOGN("_qvoro_param_batch_set", QV_LOG_DBG, "[%s] Set FPS:%d\n",
                    static_cast<int>(u32_of(it)));
            ll->fps = static_cast<int32_t>(u32_of(it));
            break;
        case QVORO_PARAM_INTG_TIME:
        case QVORO_PARAM_HDR_INTG_TIME:
            if (ops && ops->on_update_intg_time)
                ops->on_update_intg_time(drv, u16_of(it), it.id == QVORO_PARAM_INTG_TIME ? 0 : 1);
            break;
        case QVORO_PARAM_MODE:
            if (ops && ops->on_update_mode)
                ops->on_update_mode(drv, u32_of(it));
            break;
        case QVORO_PARAM_MOD_FREQ:
            // The hook runs before mod_freq is stored, so during the call the device record still
            // holds the previous frequency.
            if (ops && ops->event_freq_change)
                ops->event_freq_change(drv, u32_of(it), 0);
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

} // namespace

namespace qv::dev {

// An empty batch goes to the transport like any other: its answer is the
// result.
bool param_set(qvoro_dev_t *dev, const qvoro_param_item_t *items, int32_t n) {
    if (n < 0 || (!items && n > 0))
        return false;
    auto wire = qv::mem::array<qvoro_param_wire_t>(static_cast<size_t>(n), "_qvoro_param_batch_set");
    for (int32_t i = 0; i < n; ++i) {
        uint8_t id = static_cast<uint8_t>(items[i].id);
        // Only the wire record gets the substituted id; the caller's item keeps the alias.
        wire[i].id = id == QVORO_PARAM_SYS_CALIB_ALIAS ? kSysCalibWireId : id;
        wire[i].len = items[i].len;
        memcpy(wire[i].value, items[i].value, sizeof wire[i].value);
    }
    QV_LOGN("_qvoro_param_batch_set", QV_LOG_TRC, "[%s] set %d param\n", n);
    if (!qv::ll::param_set(dev->ll, wire.get(), n))
        return false;
    apply_side_effects(of(dev), items, n);
    return true;
}

bool param_get(qvoro_dev_t *dev, qvoro_param_item_t *items, int32_t n) {
    if (n < 0 || (!items && n > 0))
        return false;
    auto wire = qv::mem::array<qvoro_param_wire_t>(static_cast<size_t>(n), "_qvoro_param_batch_get");
    // A request carries ids alone; length and value start at zero for the transport to fill.
    for (int32_t i = 0; i < n; ++i)
        wire[i] = qvoro_param_wire_t{static_cast<uint8_t>(items[i].id), 0, {}};
    QV_LOGN("_qvoro_param_batch_get", QV_LOG_TRC, "[%s] get %d param\n", n);
    if (!qv::ll::param_get(dev->ll, wire.get(), n))
        return false;
    // Answers are matched to items by position, and the ids stay as given. A failed get has
    // already returned, leaving the caller's items untouched.
    for (int32_t i = 0; i < n; ++i) {
        items[i].len = wire[i].len;
        memcpy(items[i].value, wire[i].value, sizeof items[i].value);
    }
    return true;
}

bool param_set_u32(qvoro_dev_t *dev, uint32_t id, uint8_t len, uint32_t value) {
    qvoro_param_item_t item{id, len, {}};
    // Four bytes are written whatever len says: 0x1234 with len 2 is stored as 34 12 00 00, and
    // len goes out beside it.
    qv::bytes::put_le32(item.value, value);
    return param_set(dev, &item, 1);
}

bool reg_write(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base, const uint32_t *values,
               uint32_t count) {
    // The transport takes a 16-bit count, so callers must keep count within 65535.
    return qv::ll::reg_write(dev->ll, target, reg_base, values, static_cast<uint16_t>(count));
}

bool reg_read(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base, uint32_t *values,
              uint32_t count) {
    return qv::ll::reg_read(dev->ll, target, reg_base, values, static_cast<uint16_t>(count));
}

// Needs a device record in place. Once a copy is bound, later calls return it without consulting
// find. Binding here does not run the driver's init, which belongs to the open sequence.
qvoro_drv_t *driver(qvoro_dev_t *dev, DriverFind find, const char *fn) {
    Device *ll = of(dev);
    if (!ll->drv) {
        const qvoro_drv_t *row = find(dev);
        if (!row) {
            QV_LOGE(fn, QVORO_FAIL_DEVICE, "[%s] cannot find driver for device: product=%s\n",
                    dev->product);
            return nullptr;
        }
        ll->drv = drv_bind_copy(row);
    }
    return ll->drv;
}

int32_t filter_enable(qvoro_dev_t *dev, DriverFind find, uint32_t filter_id, void *arg) {
    qvoro_drv_t *drv = driver(dev, find, "qvoro_filter_enable");
    if (!drv)
        return -1;
    // A driver that lacks this hook counts as refusing, giving 0; -1 is kept for having no driver
    // at all.
    return drv->ops->filter_enable && drv->ops->filter_enable(drv, filter_id, arg) ? 1 : 0;
}

int32_t filter_disable(qvoro_dev_t *dev, DriverFind find, uint32_t filter_id) {
    qvoro_drv_t *drv = driver(dev, find, "qvoro_filter_disable");
    if (!drv)
        return -1;
    return drv->ops->filter_disable && drv->ops->filter_disable(drv, filter_id) ? 1 : 0;
}

// The copy shares the row's ops table, so that table must outlive it, while its last two fields
// start null instead of being taken from the row. The caller owns the result and releases it with
// drv_free_copy.
qvoro_drv_t *drv_bind_copy(const qvoro_drv_t *row) {
    return qv::mem::make<qvoro_drv_t>("drv_bind_copy",
                                      qvoro_drv_t{row->name, row->model, row->ops, nullptr, nullptr})
        .release();
}

// Frees the record alone and never calls the driver's uninit; close_handle does that beforehand,
// while the record is still valid.
void drv_free_copy(qvoro_drv_t *drv) { delete drv; }

} // namespace qv::dev
