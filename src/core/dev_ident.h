// Pure rules of device handles: URIs in both directions and the identity
// derived from the five parameters read at open.
#pragma once

#include "qvoro.h"

#include <cstddef>
#include <cstdint>

namespace qv {

// Fills if_type and if_info of a zeroed handle from `uri` (a file name is
// allocated with malloc and owned by the handle). Logs and returns false
// for a malformed URI, leaving nothing allocated.
bool uri_parse(const char *uri, qvoro_dev_t *h);

// Mask combined with the id of an eth:// URI that gives no key (a build
// setting).
uint32_t eth_default_key_mask();

// The handle's URI cut to `len` bytes; false for an unknown interface type.
bool uri_format(const qvoro_dev_t *h, char *buf, size_t len);

// The five identity parameters, in the order they are read at open.
constexpr int kIdentCount = 5;
extern const uint32_t kIdentIds[kIdentCount];

// Fills product, vendor, serial, version and hwid from the identity values
// and returns the 32-bit device id.
uint32_t ident_fill(qvoro_dev_t *dev, const qvoro_param_item_t items[kIdentCount]);

} // namespace qv
