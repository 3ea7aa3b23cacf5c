// The C boundary. Every exported function runs its body through guard() or
// device_call(): no C++ exception crosses into the caller (it becomes the
// function's failure value and an error line in the log), and every call on
// a device checks the handle and holds the device's API counter, which
// device close waits for.
#pragma once

#include "base/log.h"
#include "core/device.h"

#include <exception>
#include <new>
#include <type_traits>

namespace qv::api {

// The error line for an exception that reached the boundary.
void log_exception(const char *fn, const char *what) noexcept;

// Runs `body()`; an exception becomes `fail`. The calling thread's last
// error starts empty, so after a failure it holds this call's reason.
template <typename R, typename F> R guard(const char *fn, R fail, F &&body) noexcept {
    qv::clear_last_error();
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_exception(fn, "out of memory");
    } catch (const std::exception &e) {
        log_exception(fn, e.what());
    } catch (...) {
        log_exception(fn, "unknown exception");
    }
    return fail;
}

// The same for functions without a result.
template <typename F> void guard_void(const char *fn, F &&body) noexcept {
    guard(fn, 0, [&] {
        body();
        return 0;
    });
}

// What a device call logs for a handle that is null or not open: the fixed
// "Device handler Is NULL!" line unless the function has its own.
inline void null_device_line(const char *fn) { qv::log_null_device(fn); }
inline void no_line(const char *) {}

// Device calls: the handle check, then `body()` inside the API counter, all
// under guard(). `closed(fn)` runs for a null or closed handle.
template <typename R, typename F, typename C = void (*)(const char *)>
R device_call(const char *fn, qvoro_dev_t *dev, R fail, F &&body,
              C &&closed = null_device_line) noexcept {
    return guard(fn, fail, [&]() -> R {
        qv::ApiCall call(dev);
        if (!call.ok()) {
            closed(fn);
            return fail;
        }
        return body();
    });
}

} // namespace qv::api
