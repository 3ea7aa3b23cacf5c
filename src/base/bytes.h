// Little-endian readers and writers for bytes on the wire and in files: the
// one place the library spells out byte order (never a cast of a packed
// record onto a buffer).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qv::bytes {

inline uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_le64(const uint8_t *p) {
    return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32;
}
inline float get_f32(const uint8_t *p) { return std::bit_cast<float>(get_le32(p)); }

// Stores copy the word where the host is little-endian: compilers merge
// byte stores of a computed word less well than byte loads, and a hot pixel
// loop pays for the shifts they leave behind.
inline void put_le16(uint8_t *p, uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 2);
    } else {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
}
inline void put_le32(uint8_t *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 4);
    } else {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void put_f32(uint8_t *p, float v) { put_le32(p, std::bit_cast<uint32_t>(v)); }

// Big-endian 16-bit samples (some sensors stream them so).
inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace qv::bytes
