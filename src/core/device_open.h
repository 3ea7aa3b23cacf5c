// Device handles: listing, open and close, URI, reset, cache file name.
// The exported device calls wrap these.
#pragma once

#include "core/params.h"
#include "qvoro.h"

#include <cstdint>

namespace qv::dev {

// Fills up to max handles with the attached cameras' descriptions.
int32_t list(qvoro_dev_t *list, int32_t max);
// Opens `dev` (the default handle when null): transport, identity, driver
// (found with `find`), stream parser, driver init and calibration load.
qvoro_dev_t *open(qvoro_dev_t *dev, DriverFind find);
// A library-owned handle for `uri`, opened.
qvoro_dev_t *open_by_uri(const char *uri, DriverFind find);
// Opening by a descriptor from the host system is not supported here (logged).
qvoro_dev_t *open_by_fd(int32_t fd);
char *get_uri(qvoro_dev_t *dev, char *buf, int32_t len);
// Resets a part of an open device (targets 0..8).
bool reset(qvoro_dev_t *dev, uint8_t target);
// Stops capture, closes the transport, waits for calls in progress, ends the
// driver and frees the records (the handle too when the library owns it).
void close(qvoro_dev_t *dev);
// The device's local calibration cache file name, cut to `len` bytes.
char *param_file_path(qvoro_dev_t *dev, char *buf, int32_t len);
// The same name, only when it fits `len` bytes whole: nullptr (and an error
// line under `log_name`) when it would be cut.
char *param_file_path_whole(qvoro_dev_t *dev, char *buf, int32_t len, const char *log_name);

} // namespace qv::dev
