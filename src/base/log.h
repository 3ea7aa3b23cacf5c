// Internal logging. Every message the library writes goes through the
// process-wide logger with a "[%s] " prefix naming the logging function;
// the texts themselves are part of the library's contract, so call sites
// pass them verbatim and tests quote them. The exported qv_log family is a
// thin skin over the functions here.
#pragma once

#include "qvoro.h"

#include <cstdarg>
#include <cstdint>

namespace qv {

// Three-letter tag printed for each level ("TRC" .. "ERR").
const char *level_tag(uint32_t level);

// True when a record of `level` would reach any sink of the process-wide
// logger (lets hot paths skip formatting).
bool log_enabled(uint32_t level);

// Observer of every finished record of the process-wide logger, prefix
// included; used by tests to read the log as an oracle. Not exported.
using LogHook = void (*)(void *user, uint32_t level, const char *line);
void set_log_hook(LogHook hook, void *user);

// The logger record behind a null pointer: the process-wide one.
qv_log_t *log_default();

// The logger operations; a null `log` is the process-wide logger. See the
// exported qv_log_* functions for what each does.
qv_log_t *log_init(qv_log_t *log, const char *path, const char *name);
int32_t log_uninit(qv_log_t *log);
int32_t log_cfg(qv_log_t *log, int32_t target, uint32_t level, bool flush);
void log_reload(qv_log_t *log, bool truncate);

// One record: with the line prefix unless `no_prefix`.
void log_vwrite(qv_log_t *log, uint32_t level, bool no_prefix, const char *tag, const char *fmt,
                va_list args);
void log_write(qv_log_t *log, uint32_t level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_write_raw(qv_log_t *log, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A record of the library's own (QV_LOG, QV_LOGN, QV_LOGE) on the
// process-wide logger. An error-level record also becomes the calling
// thread's last error, whether or not any sink takes it.
void log_lib(uint32_t level, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The calling thread's last error (qvoro_last_error). The next error-level
// record takes `code` instead of QVORO_FAIL_OTHER.
const qvoro_error_t *last_error();
void clear_last_error();
void next_error_code(int32_t code);

} // namespace qv

// QV_LOG(level, "[%s] text %d\n", args...): the logging function's own name
// fills the leading "[%s] ".
#define QV_LOG(level, fmt, ...)                                                          \
    do {                                                                                 \
        if ((level) >= QV_LOG_ERR || ::qv::log_enabled(level))                           \
            ::qv::log_lib((level), ::qv::level_tag(level), fmt,                          \
                          __func__ __VA_OPT__(, ) __VA_ARGS__);                          \
    } while (0)

// QV_LOGN(name, level, fmt, ...): the same with an explicit function name, for
// internal functions whose log name differs from the C++ name.
#define QV_LOGN(name, level, fmt, ...)                                                   \
    do {                                                                                 \
        if ((level) >= QV_LOG_ERR || ::qv::log_enabled(level))                           \
            ::qv::log_lib((level), ::qv::level_tag(level), fmt,                          \
                          (name)__VA_OPT__(, ) __VA_ARGS__);                             \
    } while (0)

// QV_LOGE(name, code, fmt, ...): an error line whose failure code (a
// QVORO_FAIL_*) the caller reads from qvoro_last_error.
#define QV_LOGE(name, code, fmt, ...)                                                    \
    do {                                                                                 \
        ::qv::next_error_code(code);                                                     \
        QV_LOGN(name, QV_LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__);                       \
    } while (0)
