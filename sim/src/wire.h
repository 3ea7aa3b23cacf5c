// Byte order helpers for what the camera puts on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsim {

inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Fletcher-16 with a seed (low byte starts sum1, high byte sum2), as the
// segment headers carry it.
inline uint16_t fletcher16(const uint8_t *d, size_t n, uint16_t seed) {
    uint32_t s1 = seed & 0xFF, s2 = seed >> 8;
    for (size_t i = 0; i < n; ++i) {
        s1 = (s1 + d[i]) % 255;
        s2 = (s2 + s1) % 255;
    }
    return static_cast<uint16_t>((s2 << 8) | s1);
}

} // namespace qvsim
