// Data and firmware transfer: an image file written into one of the
// camera's flash areas (version check, erase, CRC-checked packets, the
// wait for the camera's restart) and an area read back into a file.
#pragma once

#include "qvoro.h"

#include <cstddef>
#include <cstdint>

namespace qv::xfer {

// Where a transfer reports its progress; empty reports nothing.
struct Progress {
    qvoro_xfer_progress_cb_t cb = nullptr;
    qvoro_dev_t *dev = nullptr;
    void *user = nullptr;
    void operator()(uint32_t done, uint32_t total, int32_t phase) const {
        if (cb)
            cb(dev, done, total, phase, user);
    }
};

// The image at `path` into the area of `type`: 1 when the camera
// acknowledged every packet (0xFF: completed the erase), 0 when it refused
// the image or the data channel sent nothing, -1 on a local failure or a
// failed command. The caller holds the device (API counter) if it has one.
int32_t bin_data_write(qvoro_lldev_t *ll, uint8_t type, uint16_t version, const char *path,
                       const Progress &progress = {});
// The area of `type` into `path` (null: "calib.bin"): 1, or -1 with no
// file left behind.
int32_t bin_data_read(qvoro_lldev_t *ll, uint8_t type, const char *path,
                      const Progress &progress = {});

// CRC-16/XMODEM: polynomial 0x1021, initial 0, most significant bit first.
uint16_t crc16_xmodem(const uint8_t *data, size_t len);

} // namespace qv::xfer
