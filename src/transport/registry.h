// The transports, in the order unbound devices are offered to them.
#pragma once

#include "qvoro.h"

namespace qv {

constexpr int kTransportCount = 2;

// Index 0 USB, index 1 replay file. Writable only so that tests can put a
// scripted transport in a slot; the library never changes it.
extern const qvoro_ll_ops_t *g_ll_registry[kTransportCount];

extern const qvoro_ll_ops_t usb_ll_ops;
extern const qvoro_ll_ops_t file_ll_ops;

} // namespace qv
