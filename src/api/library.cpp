// Exported library lifecycle, paths, error names and the clock.
#include "api/boundary.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/paths.h"
#include "core/lifecycle.h"

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

void qvoro_init(const char *log_path) noexcept {
    guard_void(__func__, [&] { qv::lib::init(log_path); });
}

void qvoro_uninit(void) noexcept {
    guard_void(__func__, [] { qv::lib::uninit(); });
}

void qvoro_log_cfg(uint32_t console_level, uint32_t file_level, uint32_t usb_level) noexcept {
    guard_void(__func__, [&] { qv::lib::log_levels(console_level, file_level, usb_level); });
}

int32_t qvoro_path_cfg(const char *prefix) noexcept {
    return guard(__func__, int32_t{-1}, [&] { return qv::path_prefix_set(prefix); });
}

const char *qvoro_path_get(void) noexcept {
    return guard(__func__, static_cast<const char *>(nullptr), [] { return qv::path_prefix(); });
}

const char *qvoro_error_name(int32_t code) noexcept {
    return guard(__func__, "**UNKNOWN**", [&] { return qv::error_name(code); });
}

// Neither goes through guard(): reading the record must not clear it, and
// neither can throw.
const qvoro_error_t *qvoro_last_error(void) noexcept { return qv::last_error(); }

const char *qvoro_fail_name(int32_t code) noexcept { return qv::fail_name(code); }

void qv_time_now(qv_timeval_t *tv) noexcept {
    guard_void(__func__, [&] { qv::time_now(tv); });
}

} // extern "C"
