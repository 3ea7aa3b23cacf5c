// Exported logger functions.
#include "api/boundary.h"

#include <cstdarg>

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

// The typed null fixes the result type of guard(); an exception yields a null logger.
qv_log_t *qv_log_init(qv_log_t *log, const char *path, const char *name) noexcept {
    return guard(__func__, static_cast<qv_log_t *>(nullptr),
                 [&] { return qv::log_init(log, path, name); });
}

int32_t qv_log_uninit(qv_log_t *log) noexcept {
    return guard(__func__, int32_t{0}, [&] { return qv::log_uninit(log); });
}

qv_log_t *qv_log_default(void) noexcept {
    return guard(__func__, static_cast<qv_log_t *>(nullptr), [] { return qv::log_default(); });
}

int32_t qv_log_cfg(qv_log_t *log, int32_t target, uint32_t level, bool flush) noexcept {
    return guard(__func__, int32_t{0}, [&] { return qv::log_cfg(log, target, level, flush); });
}

void qv_log(qv_log_t *log, uint32_t level, const char *tag, const char *fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    // guard() lets no exception out, so va_end below is reached even if the write throws. Like
    // other guarded calls this clears the thread's last error, so read that before logging.
    guard_void(__func__, [&] { qv::log_vwrite(log, level, false, tag, fmt, args); });
    va_end(args);
}

// The caller owns args: it calls va_end itself and must not read further arguments from the list
// after this call.
void qv_log_ex(qv_log_t *log, uint32_t level, bool no_prefix, const char *tag, const char *fmt,
               va_list args) noexcept {
    guard_void(__func__, [&] { qv::log_vwrite(log, level, no_prefix, tag, fmt, args); });
}

void qv_log_raw(qv_log_t *log, uint32_t level, const char *fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    // true turns the prefix off, which is why the tag can be null.
    guard_void(__func__, [&] { qv::log_vwrite(log, level, true, nullptr, fmt, args); });
    va_end(args);
}

void qv_log_reload(qv_log_t *log, bool truncate) noexcept {
    guard_void(__func__, [&] { qv::log_reload(log, truncate); });
}

} // extern "C"
