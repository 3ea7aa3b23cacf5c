// The transport dispatch: narrows the arguments and calls the device's bound
// transport, or offers an unbound device to each transport in registry
// order. An empty slot means "not supported" and is handled here, once.
#include "transport/dispatch.h"
#include "base/log.h"
#include "transport/lldev.h"
#include "transport/registry.h"

namespace qv {

// Routes device operations to the function table of a transport. Opening a device with no table
// yet walks this registry until one transport returns the device; later calls go straight through
// desc.ops, which the transport and not the dispatch sets. A missing device, table or slot yields
// a fallback value chosen by each wrapper. Start-up, shutdown, log level and listing concern no
// single device and go through the registry in turn. The order here is therefore also the probing
// order.
const qvoro_ll_ops_t *g_ll_registry[kTransportCount] = {&usb_ll_ops, &file_ll_ops};

} // namespace qv

namespace {

// The bound transport's `Slot` on the device, or `missing` when the device
// is null or unbound or its transport leaves the slot empty.
template <auto Slot, typename R, typename... A>
R call(qvoro_lldev_t *lldev, R missing, A... args) {
    const qvoro_ll_ops_t *ops = lldev ? lldev->desc.ops : nullptr;
    if (!ops || !(ops->*Slot))
        return missing;
    // The argument types are deduced from the wrapper's call, so the casts made there decide what
    // is narrowed before it reaches the transport.
    return (ops->*Slot)(lldev, args...);
}

// Kept apart from `call` because a void slot has no fallback value to return.
template <auto Slot> void call_void(qvoro_lldev_t *lldev) {
    const qvoro_ll_ops_t *ops = lldev ? lldev->desc.ops : nullptr;
    if (ops && ops->*Slot)
        (ops->*Slot)(lldev);
}

// dev_open and dev_open_by_fd: the bound transport alone, else the first
// transport in the registry that takes the device.
template <auto Slot, typename... A> qvoro_lldev_t *open_with(qvoro_lldev_t *lldev, A... args) {
    if (!lldev)
        return nullptr;
    // A bound device never falls through to the registry: if its transport has no such slot or
    // refuses, the result is null.
    if (lldev->desc.ops)
        return call<Slot>(lldev, static_cast<qvoro_lldev_t *>(nullptr), args...);
    // A transport refuses by returning null and the next is asked. The replay transport, for one,
    // refuses a device whose if_type is not QVORO_DEV_IF_FILE.
    for (const qvoro_ll_ops_t *ops : qv::g_ll_registry)
        if (ops->*Slot)
            if (qvoro_lldev_t *r = (ops->*Slot)(lldev, args...))
                return r;
    return nullptr;
}

} // namespace

namespace qv::ll {

// An empty init slot counts as success; only an init that returns false ends the loop.
bool init() {
    for (int i = 0; i < kTransportCount; ++i) {
        const qvoro_ll_ops_t *ops = g_ll_registry[i];
        if (ops->init && !ops->init()) {
            QV_LOGN("qvoro_ll_init", QV_LOG_ERR, "[%s] ll_init failed: ll[%d]\n", i);
            return false;
        }
    }
    return true;
}

// Goes through the whole registry however far init got, so a transport's uninit must cope with its
// init not having run.
void uninit() {
    for (const qvoro_ll_ops_t *ops : g_ll_registry)
        if (ops->uninit)
            ops->uninit();
}

void set_debug(uint32_t level) {
    for (const qvoro_ll_ops_t *ops : g_ll_registry)
        if (ops->set_debug)
            ops->set_debug(level);
}

qvoro_lldev_t *dev_open(qvoro_lldev_t *lldev) { return open_with<&qvoro_ll_ops_t::dev_open>(lldev); }

qvoro_lldev_t *dev_open_by_fd(qvoro_lldev_t *lldev, int32_t fd) {
    return open_with<&qvoro_ll_ops_t::dev_open_by_fd>(lldev, fd);
}

void dev_close(qvoro_lldev_t *lldev) { call_void<&qvoro_ll_ops_t::dev_close>(lldev); }

// Each transport writes behind the entries already found: with max 8 and 3 found, the next one
// gets desc + 3 and room for 5. This relies on a transport returning no more than the room it was
// given.
int32_t dev_list(qvoro_dev_desc_t *desc, int32_t max) {
    if (!desc || max <= 0)
        return 0;
    int32_t found = 0;
    for (const qvoro_ll_ops_t *ops : g_ll_registry) {
        if (found >= max)
            break;
        if (ops->dev_list)
            found += ops->dev_list(desc + found, max - found);
    }
    return found;
}

// `write` is tested rather than cut, so 0x100 arrives as 1 and not as 0. `cmd` and `value` keep
// their low bits: a value of 0x12345 arrives as 0x2345.
bool exe_cmd(qvoro_lldev_t *lldev, uint32_t write, uint32_t cmd, uint32_t value, uint8_t *data,
             uint32_t len, uint32_t timeout_ms) {
    return call<&qvoro_ll_ops_t::exe_cmd>(lldev, false, static_cast<uint8_t>(write != 0),
                                          static_cast<uint8_t>(cmd), static_cast<uint16_t>(value),
                                          data, len, timeout_ms);
}

int32_t tx_data(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len) {
    return call<&qvoro_ll_ops_t::tx_data>(lldev, int32_t{0}, data, len);
}

void cap_abort(qvoro_lldev_t *lldev) { call_void<&qvoro_ll_ops_t::cap_abort>(lldev); }

bool cap_start(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user) {
    return call<&qvoro_ll_ops_t::cap_start>(lldev, false, arg, cb, user);
}

bool cap_stop(qvoro_lldev_t *lldev) { return call<&qvoro_ll_ops_t::cap_stop>(lldev, false); }

bool dev_reset(qvoro_lldev_t *lldev, uint32_t target) {
    return call<&qvoro_ll_ops_t::dev_reset>(lldev, false, static_cast<uint8_t>(target));
}

// `count` must stay within 65535, the most the table's 16-bit argument can carry.
bool reg_write(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base, const uint32_t *values,
               uint32_t count) {
    return call<&qvoro_ll_ops_t::reg_write>(lldev, false, static_cast<uint8_t>(target), reg_base,
                                            values, static_cast<uint16_t>(count));
}

bool reg_read(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base, uint32_t *values,
              uint32_t count) {
    return call<&qvoro_ll_ops_t::reg_read>(lldev, false, static_cast<uint8_t>(target), reg_base,
                                           values, static_cast<uint16_t>(count));
}

bool param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) {
    return call<&qvoro_ll_ops_t::param_set>(lldev, false, items, n);
}

bool param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) {
    return call<&qvoro_ll_ops_t::param_get>(lldev, false, items, n);
}

} // namespace qv::ll
