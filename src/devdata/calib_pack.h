// The calibration pack a camera streams: an 18-byte header (also the value
// of QVORO_PARAM_INFO_CALIB), then a calibration parameter file or a zip
// archive holding one.
#pragma once

#include "core/device.h"
#include "qvoro.h"

#include <cstdint>
#include <string>

namespace qv::pack {

constexpr size_t kHeaderSize = 18;
constexpr uint32_t kFrameBytes = 153600; // pack bytes per calibration frame
constexpr uint8_t kTypeZip = 1;

struct Header {
    uint8_t valid = 0;
    uint8_t type = 0;
    uint32_t timestamp = 0;
    uint32_t pack_size = 0; // header included
    uint32_t data_size = 0;
};

Header parse_header(const uint8_t *b);

// Checks the received pack at `pack_path` and installs its data: the
// calibration file of `dev`, or for a zip pack the archive's entries under
// `prefix`. Removes the work files on success. False (logged) on failure.
bool install(qvoro_dev_t *dev, const char *prefix, const char *pack_path);

} // namespace qv::pack
