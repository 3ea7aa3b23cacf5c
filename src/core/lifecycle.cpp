// Library start-up and shut-down.
#include "core/lifecycle.h"

#include "base/log.h"
#include "base/paths.h"
#include "imgproc/cmap.h"
#include "transport/dispatch.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

// Brings the process-wide logger, the transports and the colour map up together and down together,
// and changes or reports verbosity in between. One flag gates both ends, so a repeated start or
// stop does nothing. The logger comes up before the transports and goes down after them, so both
// can log throughout. Logger thresholds are read back from the logger itself, while the USB level
// has to be remembered here.
bool g_initialised = false;
// The USB verbosity last set; the transport keeps only its own mapping.
std::atomic<uint32_t> g_usb_level{QV_LOG_OFF};

void default_log_name(char *buf, size_t len) {
    time_t now = time(nullptr);
    struct tm tm_local;
    localtime_r(&now, &tm_local);
    // tm_year counts from 1900 and tm_mon from 0, so the fields 124, 2, 5 give qvoro_20240305.log.
    snprintf(buf, len, "qvoro_%04u%02u%02u.log", static_cast<unsigned>(tm_local.tm_year + 1900),
             static_cast<unsigned>(tm_local.tm_mon + 1), static_cast<unsigned>(tm_local.tm_mday));
}

} // namespace

namespace qv::lib {

void init(const char *log_path) {
    if (g_initialised)
        return;
    g_initialised = true;
    qv::reset_path_prefix();

    // Declared outside the branch because log_path may point into it until log_init has run.
    char dated[64];
    if (!log_path || !*log_path) {
        default_log_name(dated, sizeof dated);
        log_path = dated;
    }
    // A log file that cannot be opened must not leave the library mute: keep
    // going with console output only.
    if (!qv::log_init(nullptr, log_path, "QV"))
        qv::log_init(nullptr, nullptr, "QV");
    qv::log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_WRN, false);
    qv::log_cfg(nullptr, QV_LOG_SINK_FILE, QV_LOG_DBG, true);
    qv::log_write_raw(nullptr, QV_LOG_DBG, "\n---- %s %s(compile at %s %s) log start -----\n",
                      "QVORO", QVORO_VERSION_STRING, __DATE__, __TIME__);

    qv::ll::init();
    qv::library_cmap_init();
}

void uninit() {
    if (!g_initialised)
        return;
    g_initialised = false;
    qv::library_cmap_uninit();
    qv::ll::uninit();
    qv::log_write_raw(nullptr, QV_LOG_DBG, "---- QVORO log END ----\n\n");
    qv::log_uninit(nullptr);
}

void log_levels(uint32_t console_level, uint32_t file_level, uint32_t usb_level) {
    qv::log_cfg(nullptr, QV_LOG_SINK_CONSOLE, console_level, false);
    qv::log_cfg(nullptr, QV_LOG_SINK_FILE, file_level, true);
    g_usb_level = usb_level;
    qv::ll::set_debug(usb_level);
}

LogSettings log_settings() {
    qv_log_t *log = qv::log_default();
    LogSettings s{};
    for (int i = 0; i < 2; ++i) {
        // Relaxed loads suffice as each value stands alone; a concurrent change can still leave
        // the snapshot mixed.
        s.level[i] = std::atomic_ref<uint32_t>(log->level[i]).load(std::memory_order_relaxed);
        s.flush[i] = std::atomic_ref<uint8_t>(log->flush[i]).load(std::memory_order_relaxed);
    }
    s.usb_level = g_usb_level;
    return s;
}

void log_settings_restore(const LogSettings &s) {
    // Flush flags come from the snapshot here, whereas log_levels forces them to off for console
    // and on for file.
    qv::log_cfg(nullptr, QV_LOG_SINK_CONSOLE, s.level[0], s.flush[0] != 0);
    qv::log_cfg(nullptr, QV_LOG_SINK_FILE, s.level[1], s.flush[1] != 0);
    g_usb_level = s.usb_level;
    qv::ll::set_debug(s.usb_level);
}

} // namespace qv::lib
