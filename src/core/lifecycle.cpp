// Library start-up and shut-down, error names and the wall clock.
#include "core/library.h"
#include "core/log.h"
#include "imgproc/cmap.h"

#include <cstring>
#include <ctime>

namespace {

bool g_initialised = false;

void default_log_name(char *buf, size_t len) {
    time_t now = time(nullptr);
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    snprintf(buf, len, "qvoro_%04u%02u%02u.log", static_cast<unsigned>(tm_local.tm_year + 1900),
             static_cast<unsigned>(tm_local.tm_mon + 1), static_cast<unsigned>(tm_local.tm_mday));
}

} // namespace

namespace qv {
void reset_path_prefix(); // paths.cpp
}

extern "C" {

void qvoro_init(const char *log_path) {
    if (g_initialised)
        return;
    g_initialised = true;
    qv::reset_path_prefix();

    char dated[64];
    if (!log_path || !*log_path) {
        default_log_name(dated, sizeof dated);
        log_path = dated;
    }
    // A log file that cannot be opened must not leave the library mute: keep
    // going with console output only.
    if (!qv_log_init(nullptr, log_path, "QV"))
        qv_log_init(nullptr, nullptr, "QV");
    qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_WRN, false);
    qv_log_cfg(nullptr, QV_LOG_SINK_FILE, QV_LOG_DBG, true);
    qv_log_raw(nullptr, QV_LOG_DBG, "\n---- %s %s(compile at %s %s) log start -----\n", "QVORO",
               QVORO_VERSION_STRING, __DATE__, __TIME__);

    qvoro_ll_init();
    qv::library_cmap_init();
}

void qvoro_uninit(void) {
    if (!g_initialised)
        return;
    g_initialised = false;
    qv::library_cmap_uninit();
    qvoro_ll_uninit();
    qv_log_raw(nullptr, QV_LOG_DBG, "---- QVORO log END ----\n\n");
    qv_log_uninit(nullptr);
}

void qvoro_log_cfg(uint32_t console_level, uint32_t file_level, uint32_t usb_level) {
    qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, console_level, false);
    qv_log_cfg(nullptr, QV_LOG_SINK_FILE, file_level, true);
    qvoro_ll_set_debug(usb_level);
}

const char *qvoro_error_name(int32_t code) {
    // Indexed by code + 10 over -10 .. 3.
    static const char *const names[] = {
        "QVORO_ERR_CAP_UNKNOWN",     "QVORO_ERR_CAP_EOF", "QVORO_ERR_CAP_ERROR",
        "QVORO_ERR_CAP_STALL",       nullptr,             "QVORO_ERR_CAP_TIMEOUT",
        nullptr,                     "QVORO_ERR_CAP_CANCEL", "QVORO_ERR_CAP_WRONG_STATE",
        nullptr,                     "OK",                nullptr,
        nullptr,                     "QVORO_ERR_CAP_FRAME_DISCARD",
    };
    static_assert(sizeof names / sizeof names[0] == 14);
    if (code < -10 || code > 3 || !names[code + 10])
        return "**UNKNOWN**";
    return names[code + 10];
}

void qv_time_now(qv_timeval_t *tv) {
    if (!tv)
        return;
    // The realtime clock is the epoch time that mktime(localtime(now)) gives
    // back, without two calendar conversions per call.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->sec = static_cast<int32_t>(ts.tv_sec);
    tv->usec = static_cast<int32_t>(ts.tv_nsec / 1000000) * 1000;
}

} // extern "C"
