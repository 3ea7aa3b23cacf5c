// Internal logging helpers. Every message the library writes goes through
// the process-wide logger with a "[%s] " prefix naming the logging function;
// the texts themselves are part of the library's contract, so call sites
// pass them verbatim and tests quote them.
#pragma once

#include "qvoro.h"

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

} // namespace qv

// QV_LOG(level, "[%s] text %d\n", args...): the logging function's own name
// fills the leading "[%s] ".
#define QV_LOG(level, fmt, ...)                                                          \
    do {                                                                                 \
        if (::qv::log_enabled(level))                                                    \
            qv_log(nullptr, (level), ::qv::level_tag(level), fmt,                        \
                   __func__ __VA_OPT__(, ) __VA_ARGS__);                                 \
    } while (0)

// QV_LOGN(name, level, fmt, ...): the same with an explicit function name, for
// internal functions whose log name differs from the C++ name.
#define QV_LOGN(name, level, fmt, ...)                                                   \
    do {                                                                                 \
        if (::qv::log_enabled(level))                                                    \
            qv_log(nullptr, (level), ::qv::level_tag(level), fmt,                        \
                   (name)__VA_OPT__(, ) __VA_ARGS__);                                    \
    } while (0)
