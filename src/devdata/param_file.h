// The calibration parameter file: its layout (the 1202-byte header, the block
// headers of both layouts and the Fletcher checksum that guards them) and
// the verified open that the drivers and qvoro_param_open_file share.
#pragma once

#include "qvoro.h"
#include "base/bytes.h"

#include <cstddef>
#include <cstdint>

namespace qv::param {

using bytes::get_le16;
using bytes::get_le32;
using bytes::put_le16;
using bytes::put_le32;

constexpr size_t kHdrSize = QVORO_PARAM_HDR_SIZE;
// Header offsets.
constexpr size_t kVersion = 0, kTimestamp = 1, kMagic = 5, kHdrCksum = 18, kArea = 20;
constexpr size_t kLensName = 20, kLensNameLen = 64, kLensCx = 84, kLensCy = 92;
constexpr size_t kAreaEnd = 1188; // the header checksum covers [kArea, kAreaEnd)
constexpr size_t kBlkTimestamp = 1188, kBlkCount = 1192, kBlkTotal = 1196, kBlkCksum = 1200;

// Files below this version carry the old 42-byte block header.
constexpr uint8_t kNewLayoutVersion = 140;
constexpr uint32_t kMagicOld = 1000;
constexpr uint32_t kMagicNew = 0x31505651; // "QVP1" read little-endian
constexpr uint32_t kBlkMax = 7;
constexpr uint32_t kBlkTotalMax = 0x10240000;

constexpr size_t kDevHdrSize = 5;  // type, length
constexpr size_t kOldHdrSize = 42; // type, driver header, payload length at 22
constexpr size_t kOldPayloadLen = 22;
constexpr size_t kDrvHdrSize = 37;
constexpr uint8_t kBlkDrnu = 1;

static_assert(kAreaEnd - kArea == 1168);
static_assert(kBlkCksum + 2 == kHdrSize);
static_assert(kLensCy + 8 <= kAreaEnd);

// Fletcher-16 modulo 255 whose sums carry over from one call to the next.
struct Fletcher {
    uint32_t s1 = 0, s2 = 0;
    void add(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            s1 = (s1 + p[i]) % 255;
            s2 = (s2 + s1) % 255;
        }
    }
    uint16_t value() const { return static_cast<uint16_t>(s1 + 256 * s2); }
};

inline uint16_t fletcher(const uint8_t *p, size_t n) {
    Fletcher f;
    f.add(p, n);
    return f.value();
}

// Clears `p` and verifies the file at `path`: 1 with the file held open in
// `p`, 0 (reason logged under "qvoro_param_open_file") with no file held.
// Out of memory is reported and thrown; no file is held then either.
int32_t open_file(qvoro_param_t *p, const char *path);
// Closes the file of an open descriptor; null or closed: nothing happens.
void close(qvoro_param_t *p);

} // namespace qv::param
