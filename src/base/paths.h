// The path prefix under which per-device files live, and their names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// The path prefix ("./" by default, at most 255 characters).
const char *path_prefix();
// Back to "./" (library start-up).
void reset_path_prefix();
// Keeps `prefix` and creates the directories it names; 0 when the last one
// exists or was made, the mkdir result otherwise, -1 for a null prefix.
int32_t path_prefix_set(const char *prefix);

// "%sqvoro_param_%u.bin": the local calibration cache of a device, cut to
// `len` bytes (always NUL-terminated when len > 0). Returns `buf`.
char *param_file_name(char *buf, size_t len, const char *prefix, uint32_t dev_id);

} // namespace qv
