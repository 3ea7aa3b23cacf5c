// Exported device calls: listing, open, URI, reset and close.
#include "api/boundary.h"
#include "core/device_open.h"
#include "drivers/drivers.h"

using qv::api::device_call;
using qv::api::guard;
using qv::api::guard_void;

extern "C" {

int32_t qvoro_dev_list(qvoro_dev_t *list, int32_t max) noexcept {
    return guard(__func__, int32_t{0}, [&] { return qv::dev::list(list, max); });
}

qvoro_dev_t *qvoro_dev_open(qvoro_dev_t *dev) noexcept {
    // The cast is needed: a bare nullptr would make guard() deduce std::nullptr_t as its result
    // type, and the opened device could not be returned through it.
    return guard(__func__, static_cast<qvoro_dev_t *>(nullptr),
                 [&] { return qv::dev::open(dev, qv::drivers::find); });
}

qvoro_dev_t *qvoro_dev_open_by_uri(const char *uri) noexcept {
    return guard(__func__, static_cast<qvoro_dev_t *>(nullptr),
                 [&] { return qv::dev::open_by_uri(uri, qv::drivers::find); });
}

// Unlike the other two ways to open, this one hands over no driver lookup.
qvoro_dev_t *qvoro_dev_open_by_fd(int32_t fd) noexcept {
    return guard(__func__, static_cast<qvoro_dev_t *>(nullptr),
                 [&] { return qv::dev::open_by_fd(fd); });
}

// Uses guard(), not device_call(), so the handle is not checked here and the call is not counted
// against a close.
char *qvoro_dev_get_uri(qvoro_dev_t *dev, char *buf, int32_t len) noexcept {
    return guard(__func__, static_cast<char *>(nullptr),
                 [&] { return qv::dev::get_uri(dev, buf, len); });
}

bool qvoro_dev_reset(qvoro_dev_t *dev, uint8_t target) noexcept {
    QV_LOG(QV_LOG_DBG, "[%s] rest device (target=%d)\n", int(target));
    return device_call(__func__, dev, false, [&] { return qv::dev::reset(dev, target); });
}

void qvoro_dev_close(qvoro_dev_t *dev) noexcept {
    QV_LOG(QV_LOG_DBG, "[%s] close qvoro device @ %p\n", static_cast<void *>(dev));
    // Must not become a device_call(): close waits for the API counter, and a close that held the
    // counter itself would wait for its own call to end.
    guard_void(__func__, [&] { qv::dev::close(dev); });
}

char *qvoro_get_param_absolute_name(qvoro_dev_t *dev, char *buf, int32_t len) noexcept {
    return guard(__func__, static_cast<char *>(nullptr),
                 [&] { return qv::dev::param_file_path(dev, buf, len); });
}

} // extern "C"
