// Builds calibration parameter files in memory for tests: header, blocks of
// either layout, DRNU reference planes, with every checksum and size right
// (tests then break exactly the byte they are about).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

constexpr size_t kCalHdr = 1202, kPlaneBytes = 153620, kPlaneSamples = 76800;

inline void le16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
inline void le32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}
inline void lef64(std::vector<uint8_t> &v, size_t at, double d) {
    uint64_t x;
    memcpy(&x, &d, 8);
    for (int i = 0; i < 8; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}

inline uint16_t fletcher255(const uint8_t *p, size_t n, uint32_t *s1, uint32_t *s2) {
    for (size_t i = 0; i < n; ++i) {
        *s1 = (*s1 + p[i]) % 255;
        *s2 = (*s2 + *s1) % 255;
    }
    return uint16_t(*s1 + 256 * *s2);
}

// Planes of `num` reference records; sample(k, i) gives pixel i of plane k;
// plane k sits step_um * k from the first. Records hold 320 x 240 samples,
// or `samples` (640 x 480 for IMX planes).
inline std::vector<uint8_t> drnu_planes(int num, int32_t step_um,
                                        const std::function<uint16_t(int, size_t)> &sample,
                                        size_t samples = kPlaneSamples) {
    const size_t plane_bytes = 20 + 2 * samples;
    std::vector<uint8_t> p(size_t(num) * plane_bytes, 0);
    for (int k = 0; k < num; ++k) {
        const size_t base = size_t(k) * plane_bytes;
        le32(p, base, uint32_t(step_um * k));
        for (size_t i = 0; i < samples; ++i)
            le16(p, base + 20 + 2 * i, sample(k, i));
    }
    return p;
}

struct CalBlock {
    uint8_t type = 1;
    uint32_t freq = 12000000;
    float box_len = 29.5f;
    int16_t temp_cb = 420, temp_ib = 400;
    int8_t num_dist = 5;
    uint32_t img_w = 0, img_h = 0, scale = 32768;
    std::vector<uint8_t> payload;
    int64_t len_override = -1; // block length field as stored (new layout)
};

// The 37-byte driver header of a block.
inline std::vector<uint8_t> drv_header(const CalBlock &b, uint32_t payload_len) {
    std::vector<uint8_t> d(37, 0);
    le32(d, 0, b.freq);
    uint32_t bl;
    memcpy(&bl, &b.box_len, 4);
    le32(d, 8, bl);
    le16(d, 16, uint16_t(b.temp_cb));
    le16(d, 18, uint16_t(b.temp_ib));
    d[20] = uint8_t(b.num_dist);
    le32(d, 21, payload_len);
    le32(d, 25, b.img_w);
    le32(d, 29, b.img_h);
    le32(d, 33, b.scale);
    return d;
}

inline void fix_header_cksum(std::vector<uint8_t> &f) {
    uint32_t s1 = 0, s2 = 0;
    le16(f, 18, fletcher255(f.data() + 20, 1168, &s1, &s2));
}

// A whole file. Version >= 140: "QVP1", 5-byte block headers, block size and
// checksum; below: magic 1000 and 42-byte block headers.
inline std::vector<uint8_t> calib_file(uint8_t version, uint32_t ts,
                                       const std::vector<CalBlock> &blocks) {
    std::vector<uint8_t> f(kCalHdr, 0);
    f[0] = version;
    le32(f, 1, ts);
    if (version >= 140)
        memcpy(f.data() + 5, "QVP1", 4);
    else
        le32(f, 5, 1000);
    le32(f, 1188, ts);
    le32(f, 1192, uint32_t(blocks.size()));
    uint32_t total = 0, s1 = 0, s2 = 0;
    for (const CalBlock &b : blocks) {
        const std::vector<uint8_t> drv = drv_header(b, uint32_t(b.payload.size()));
        std::vector<uint8_t> blk;
        if (version >= 140) {
            blk.assign(5, 0);
            blk[0] = b.type;
            const uint32_t len = b.len_override >= 0 ? uint32_t(b.len_override)
                                                     : uint32_t(37 + b.payload.size());
            le32(blk, 1, len);
            blk.insert(blk.end(), drv.begin(), drv.end());
        } else {
            blk.assign(42, 0);
            blk[0] = b.type;
            memcpy(blk.data() + 1, drv.data(), 37);
        }
        blk.insert(blk.end(), b.payload.begin(), b.payload.end());
        fletcher255(blk.data(), blk.size(), &s1, &s2);
        total += uint32_t(blk.size());
        f.insert(f.end(), blk.begin(), blk.end());
    }
    if (version >= 140) {
        le32(f, 1196, total);
        le16(f, 1200, uint16_t(s1 + 256 * s2));
    }
    fix_header_cksum(f);
    return f;
}

} // namespace qvtest
