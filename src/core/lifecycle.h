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

} // namespace qv::lib
