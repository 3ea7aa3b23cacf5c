// Library-wide state shared by the core units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// The path prefix under which per-device files live ("./" by default).
const char *path_prefix();

// "%sqvoro_param_%u.bin": the local calibration cache of a device, cut to
// `len` bytes (always NUL-terminated when len > 0). Returns `buf`.
char *param_file_name(char *buf, size_t len, const char *prefix, uint32_t dev_id);

} // namespace qv
