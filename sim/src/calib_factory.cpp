// Calibration data of the emulated EPC and IMX cameras, rendered from the same pixel
// model as their frames: each reference plane holds the phase every pixel
// reads for a flat target at the plane's distance, noise-free, at the
// calibration temperatures.
#include "calib_factory.h"
#include "sensor.h"
#include "wire.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qvsim {

namespace {

// Renders reference planes of wrapped phase values, stores them as a calibration file with two
// checksums, and packs that file for upload. parse_calib_setting() turns text into a CalibSetting,
// calib_file() appends one drnu_block() per frequency behind a fixed header, and calib_pack() puts
// the result, zipped on request, behind an 18-byte header. The payload checksum runs on from block
// to block, so the blocks must be summed in the order they are stored. Nothing is kept between
// calls except the constant CRC table.
constexpr double kLightHalf = 1.4989622e11; // mm * Hz
constexpr size_t kHdr = 1202, kPlaneHdr = 20;

// The sums are in and out parameters, so a checksum can run on over several buffers; a new one
// starts with both at 0. Bytes 1, 2 give s1 = 3 and s2 = 1 + 3 = 4, returned as 3 + 256 * 4 =
// 1027.
uint16_t fletcher255(const uint8_t *p, size_t n, uint32_t *s1, uint32_t *s2) {
    for (size_t i = 0; i < n; ++i) {
        *s1 = (*s1 + p[i]) % 255;
        *s2 = (*s2 + *s1) % 255;
    }
    return static_cast<uint16_t>(*s1 + 256 * *s2);
}

// One block is a 5-byte prefix, a 37-byte header and the planes, each with its own 20-byte header.
// At 320 x 240 a plane takes 20 + 153600 bytes, so five make a block of 768142 bytes.
std::vector<uint8_t> drnu_block(uint32_t freq, const CalibModel &m) {
    // Distance in mm after which the phase repeats: 12 MHz gives about 12491 mm.
    const double range = kLightHalf / freq;
    const float drift = drift_mm(m.temp_cb, m.temp_ib);
    const int kW = m.w, kH = m.h;
    const size_t kPlaneBytes = kPlaneHdr + 2 * static_cast<size_t>(kW) * kH;
    // Zero-filled, so header fields not written below read as 0.
    std::vector<uint8_t> b(5 + 37 + kCalibPlanes * kPlaneBytes, 0);
    b[0] = 1; // DRNU
    // The stored length leaves out the 5-byte prefix itself.
    put_le32(&b[1], static_cast<uint32_t>(b.size() - 5));
    uint8_t *d = &b[5];
    put_le32(d, freq);
    float box = kCalibBoxCm;
    memcpy(d + 8, &box, 4); // little-endian hosts only, as the emulator is
    put_le16(d + 16, static_cast<uint16_t>(m.temp_cb));
    put_le16(d + 18, static_cast<uint16_t>(m.temp_ib));
    d[20] = kCalibPlanes;
    put_le32(d + 25, kW);
    put_le32(d + 29, kH);
    put_le32(d + 33, 32768);
    for (int k = 0; k < kCalibPlanes; ++k) {
        uint8_t *plane = d + 37 + static_cast<size_t>(k) * kPlaneBytes;
        // Offset from the first plane in thousandths of a mm: plane 2 stores 600000.
        put_le32(plane, static_cast<uint32_t>(k) * kCalibStepMm * 1000);
        const double dist = kCalibBoxCm * 10.0 + k * double(kCalibStepMm);
        for (int i = 0; i < kH; ++i) {
            // Row i is the place in the file and y the image row it shows. The pixel index p is
            // built from y, so a pixel keeps its own fixed-pattern offset in either row order.
            const int y = m.sensor_rows ? epc_image_row(i, kH) : i;
            for (int x = 0; x < kW; ++x) {
                const uint32_t p = static_cast<uint32_t>(y * kW + x);
                const double t = dist + m.path_offset_mm + drift + fpn_offset_mm(m.fpn_mm, p);
                // One full range is 32768 steps: 1000 mm at 12 MHz becomes 2623.
                const long ph = std::lround(t / range * 32768.0);
                // The second modulo brings negative phases into 0 to 32767, as C++ keeps the sign
                // of the remainder: -5 becomes 32763, and 32768 wraps to 0.
                put_le16(plane + kPlaneHdr + 2 * (static_cast<size_t>(i) * kW + x),
                         static_cast<uint16_t>(((ph % 32768) + 32768) % 32768));
            }
        }
    }
    return b;
}

// The CRC-32 that zip archives use, processed low bit first. The table is built on the first call.
uint32_t crc32(const uint8_t *p, size_t n) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// One stored entry: local header, data, central directory, end record.
std::vector<uint8_t> stored_zip(const std::string &name, const std::vector<uint8_t> &data,
                                uint32_t ts) {
    const time_t t = ts;
    struct tm lt;
    localtime_r(&t, &lt);
    // DOS time has 5 bits for the seconds and so counts them in pairs: 13:45:30 is 13 << 11 | 45
    // << 5 | 15 = 28079.
    const uint16_t dos_time = static_cast<uint16_t>(lt.tm_hour << 11 | lt.tm_min << 5 | lt.tm_sec / 2);
    const uint16_t dos_date =
        static_cast<uint16_t>((lt.tm_year - 80) << 9 | (lt.tm_mon + 1) << 5 | lt.tm_mday);
    const uint32_t crc = crc32(data.data(), data.size());
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint16_t nlen = static_cast<uint16_t>(name.size());
    // Fields left at zero matter too: compression method 0 means stored, which is why both sizes
    // below are equal.
    std::vector<uint8_t> z(30 + name.size(), 0);
    put_le32(&z[0], 0x04034b50);
    put_le16(&z[4], 20);
    put_le16(&z[10], dos_time);
    put_le16(&z[12], dos_date);
    put_le32(&z[14], crc);
    put_le32(&z[18], size);
    put_le32(&z[22], size);
    put_le16(&z[26], nlen);
    memcpy(&z[30], name.data(), name.size());
    z.insert(z.end(), data.begin(), data.end());
    const size_t cd = z.size();
    z.resize(cd + 46 + name.size(), 0);
    // Taken after the resize, which may move the buffer; a pointer from before it would dangle.
    // The end record below follows the same order.
    uint8_t *c = &z[cd];
    put_le32(c, 0x02014b50);
    put_le16(c + 4, 20);
    put_le16(c + 6, 20);
    put_le16(c + 12, dos_time);
    put_le16(c + 14, dos_date);
    put_le32(c + 16, crc);
    put_le32(c + 20, size);
    put_le32(c + 24, size);
    put_le16(c + 28, nlen);
    memcpy(c + 46, name.data(), name.size());
    const size_t end = z.size();
    z.resize(end + 22, 0);
    uint8_t *e = &z[end];
    put_le32(e, 0x06054b50);
    put_le16(e + 8, 1);
    put_le16(e + 10, 1);
    put_le32(e + 12, static_cast<uint32_t>(end - cd));
    put_le32(e + 16, static_cast<uint32_t>(cd));
    return z;
}

} // namespace

// Works on a local copy, so *out stays unchanged on failure. "12000000+20000000:zip" gives two
// frequencies and sets zip; options after the frequencies may come in any order.
bool parse_calib_setting(const std::string &text, CalibSetting *out, std::string *err) {
    CalibSetting s;
    if (text == "off") {
        *out = s;
        return true;
    }
    size_t pos = 0;
    bool first = true;
    // With <= a trailing colon still yields one empty part, which is refused as a bad option.
    // Likewise an empty text is refused as a bad frequency.
    while (pos <= text.size()) {
        size_t colon = text.find(':', pos);
        const std::string part = text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        if (first) {
            size_t p = 0;
            while (p <= part.size()) {
                size_t plus = part.find('+', p);
                const std::string f = part.substr(p, plus == std::string::npos ? std::string::npos : plus - p);
                char *endp = nullptr;
                const unsigned long v = strtoul(f.c_str(), &endp, 10);
                // *endp catches trailing characters, and a number too large for strtoul saturates
                // and fails the upper limit.
                if (f.empty() || *endp || v < 1000000 || v > 100000000) {
                    *err = "bad calibration frequency '" + f + "'";
                    return false;
                }
                s.freqs.push_back(static_cast<uint32_t>(v));
                if (plus == std::string::npos)
                    break;
                p = plus + 1;
            }
            first = false;
        } else if (part == "zip") {
            s.zip = true;
        } else if (part == "damaged") {
            s.damaged = true;
        } else if (part == "noinfo") {
            s.no_info = true;
        } else if (part.rfind("ts=", 0) == 0) {
            char *endp = nullptr;
            const unsigned long v = strtoul(part.c_str() + 3, &endp, 10);
            // A size of 3 is "ts=" without digits.
            if (part.size() == 3 || *endp || v == 0 || v > 0xFFFFFFFFul) {
                *err = "bad calibration time stamp '" + part + "'";
                return false;
            }
            s.timestamp = static_cast<uint32_t>(v);
        } else {
            *err = "bad calibration option '" + part + "'";
            return false;
        }
        if (colon == std::string::npos)
            break;
        pos = colon + 1;
    }
    if (s.freqs.empty() || s.freqs.size() > 7) {
        *err = "calibration needs 1 to 7 frequencies";
        return false;
    }
    *out = s;
    return true;
}

std::vector<uint8_t> calib_file(const CalibSetting &cs, const CalibModel &model) {
    std::vector<uint8_t> f(kHdr, 0);
    f[0] = 150;
    put_le32(&f[1], cs.timestamp);
    memcpy(&f[5], "QVP1", 4);
    uint32_t s1 = 0, s2 = 0;
    for (uint32_t freq : cs.freqs) {
        const std::vector<uint8_t> b = drnu_block(freq, model);
        // s1 and s2 carry over, so the result equals one checksum over all blocks joined together.
        fletcher255(b.data(), b.size(), &s1, &s2);
        f.insert(f.end(), b.begin(), b.end());
    }
    put_le32(&f[1188], cs.timestamp);
    put_le32(&f[1192], static_cast<uint32_t>(cs.freqs.size()));
    put_le32(&f[1196], static_cast<uint32_t>(f.size() - kHdr));
    put_le16(&f[1200], static_cast<uint16_t>(s1 + 256 * s2));
    uint32_t h1 = 0, h2 = 0;
    // Covers bytes 20 to 1187, ending just before the second time stamp, so the fields from 1188
    // on are not protected by it.
    put_le16(&f[18], fletcher255(&f[20], 1168, &h1, &h2));
    return f;
}

std::vector<uint8_t> calib_pack(const CalibSetting &cs, const std::vector<uint8_t> &file,
                                const std::string &entry_name) {
    const std::vector<uint8_t> data = cs.zip ? stored_zip(entry_name, file, cs.timestamp) : file;
    const size_t used = 18 + data.size();
    // Rounds up to whole upload frames. One 320 x 240 frequency gives 1202 + 768142 + 18 = 769362
    // bytes, just over five frames, so the pack is padded to six, or 921600.
    const size_t padded = (used + kCalibFrameBytes - 1) / kCalibFrameBytes * kCalibFrameBytes;
    std::vector<uint8_t> pack(padded, 0);
    pack[0] = 1;
    pack[1] = cs.zip ? 1 : 0;
    put_le32(&pack[6], cs.timestamp);
    put_le32(&pack[10], static_cast<uint32_t>(padded));
    // The length without padding tells the reader where the data ends.
    put_le32(&pack[14], static_cast<uint32_t>(data.size()));
    memcpy(&pack[18], data.data(), data.size());
    return pack;
}

} // namespace qvsim
