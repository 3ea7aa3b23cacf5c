// The path prefix under which per-device files live, and their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
// Whether that name fits `len` bytes whole: a cut name must never be opened,
// written or removed, since it may name another file.
bool param_file_name_fits(size_t len, const char *prefix, uint32_t dev_id);
// `prefix` + `name` into `out` when it fits `len` bytes (the library's path
// buffers); false, `out` untouched, when it would be cut.
bool path_under_prefix(std::string *out, size_t len, const char *prefix, const char *name);

} // namespace qv
