// Library start-up and shut-down.
#pragma once

#include <cstdint>

namespace qv::lib {

// The process-wide logger "QV", the transports and the library colour map;
// a second call before shut-down does nothing.
void init(const char *log_path);
void uninit();
// Console and file thresholds of the logger, and the USB stack's verbosity.
void log_levels(uint32_t console_level, uint32_t file_level, uint32_t usb_level);

// What log_levels changes: the logger's console and file thresholds and
// flush flags, and the USB verbosity last set (library levels).
struct LogSettings {
    uint32_t level[2];
    uint8_t flush[2];
    uint32_t usb_level;
};
LogSettings log_settings();
void log_settings_restore(const LogSettings &s);

} // namespace qv::lib
