// Scene geometry and raw sample synthesis. The samples follow the phase
// convention of the host's decoders: for a phase angle t (one modulation
// period = 2 pi) and amplitude a, the four EPC DCS planes are
// 2048 + a cos(t - k pi/2), k = 0..3, so that atan2 of the DCS differences
// gives t back and (x^2 + y^2) / 4 = a^2 is the confidence.
#include "sensor.h"
#include "wire.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace qvsim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLightHalf = 1.4989622e11; // mm * Hz: range = this / f
constexpr double kTiRangeMm = 3122.838020324707; // TI phase words span 48 MHz
constexpr float kAmpAt1m = 2000.0f;        // reflectivity 1, integration 500
constexpr uint16_t kIntgRef = 500;

// Deterministic per-pixel value in [-1, 1].
float pixel_hash(uint32_t p) {
    uint32_t x = p * 0x9E3779B1u + 0x7F4A7C15u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    return static_cast<float>(x & 0xFFFFFF) / static_cast<float>(0x7FFFFF) - 1.0f;
}

bool parse_num(const std::string &s, double *v) {
    if (s.empty())
        return false;
    char *end = nullptr;
    *v = strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(*v);
}

inline uint16_t clamp12(long v) { return static_cast<uint16_t>(std::clamp(v, 0L, 4095L)); }

} // namespace

bool model_family(const std::string &model, Family *fam) {
    if (model == "T0")
        *fam = Family::TI;
    else if (model == "S1")
        *fam = Family::IMX;
    else if (model == "E1" || model == "E2" || model == "E3" || model == "E4")
        *fam = Family::EPC;
    else
        return false;
    return true;
}

void family_size(Family fam, int *w, int *h) {
    *w = fam == Family::IMX ? 640 : 320;
    *h = fam == Family::IMX ? 480 : 240;
}

float fpn_offset_mm(double fpn_mm, uint32_t p) { return static_cast<float>(fpn_mm) * pixel_hash(p); }

int32_t path_offset_mm(Family fam) { return fam == Family::EPC ? 2000 : 0; }

float drift_mm(int16_t temp_cb, int16_t temp_ib) {
    return (static_cast<float>(temp_cb) * 13.78f + static_cast<float>(temp_ib) * 1.183f) / 10.0f;
}

float amplitude(float mm, float refl, uint16_t intg) {
    float m = std::max(mm, 50.0f) / 1000.0f;
    return kAmpAt1m * refl * (static_cast<float>(intg) / kIntgRef) / (m * m);
}

size_t frame_bytes(Family fam, uint16_t format) {
    int w, h;
    family_size(fam, &w, &h);
    size_t n = static_cast<size_t>(w) * h;
    if (fam == Family::TI)
        return 4 * n;
    if (fam == Family::IMX)
        return format == 2 ? 8 * n : format == 10 ? 2 * n : 0;
    switch (format) {
    case 1:
        return 4 * n;
    case 2:
        return 8 * n;
    case 4:
    case 10:
        return 2 * n;
    default:
        return 0;
    }
}

bool Scene::build(const std::string &desc, int w, int h, std::string *err) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = desc.find(':', start);
        parts.push_back(desc.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    std::vector<double> args;
    for (size_t i = 1; i < parts.size(); ++i) {
        double v;
        if (!parse_num(parts[i], &v) || v < 1 || v > 60000) {
            *err = "bad scene value '" + parts[i] + "' in '" + desc + "'";
            return false;
        }
        args.push_back(v);
    }
    const std::string &name = parts[0];
    size_t n = static_cast<size_t>(w) * h;
    std::vector<float> dist(n), refl(n);
    if (name == "flat" && args.size() == 1) {
        std::fill(dist.begin(), dist.end(), static_cast<float>(args[0]));
        std::fill(refl.begin(), refl.end(), 1.0f);
    } else if (name == "ramp" && args.size() == 2) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double t = w > 1 ? static_cast<double>(x) / (w - 1) : 0.0;
                dist[static_cast<size_t>(y) * w + x] = static_cast<float>(args[0] + (args[1] - args[0]) * t);
            }
        std::fill(refl.begin(), refl.end(), 1.0f);
    } else if (name == "default" && args.empty()) {
        // A room seen from 1 m above the floor with a 90 degree horizontal
        // field of view: back wall, floor, a near and a far box.
        double f = w / 2.0, cx = w / 2.0, cy = h / 2.0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double rx = (x + 0.5 - cx) / f, ry = (y + 0.5 - cy) / f;
                double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
                double z = 3500.0;
                float r = 0.7f;
                if (ry > 0 && 1000.0 / ry < z) {
                    z = 1000.0 / ry;
                    r = 0.5f;
                }
                if (fx >= 0.58 && fx < 0.85 && fy >= 0.25 && fy < 0.70 && z > 2200.0) {
                    z = 2200.0;
                    r = 0.6f;
                }
                if (fx >= 0.15 && fx < 0.40 && fy >= 0.35 && fy < 0.80 && z > 1200.0) {
                    z = 1200.0;
                    r = 0.9f;
                }
                size_t p = static_cast<size_t>(y) * w + x;
                dist[p] = static_cast<float>(z * std::sqrt(1.0 + rx * rx + ry * ry));
                refl[p] = r;
            }
    } else {
        *err = "unknown scene '" + desc + "' (default, flat:MM, ramp:NEAR:FAR)";
        return false;
    }
    w_ = w;
    h_ = h;
    dist_ = std::move(dist);
    refl_ = std::move(refl);
    return true;
}

void Synth::set_noise(double sigma) {
    if (sigma == sigma_ && (sigma <= 0 || !noise_.empty()))
        return;
    sigma_ = sigma;
    noise_.clear();
    if (sigma <= 0)
        return;
    std::mt19937 rng(12345);
    std::normal_distribution<double> nd(0.0, sigma);
    noise_.resize(65536);
    for (auto &v : noise_)
        v = static_cast<int16_t>(std::clamp(std::lround(nd(rng)), -2047L, 2047L));
}

void Synth::build_base(const Scene &scene, const SensorState &st) {
    const int w = scene.width(), h = scene.height();
    const size_t n = static_cast<size_t>(w) * h;
    const double range = kLightHalf / std::max<uint32_t>(st.mod_freq, 1);
    // TI phase words carry no temperature drift: that host applies none.
    const float off = static_cast<float>(path_offset_mm(st.fam)) +
                      (st.fam == Family::TI ? 0.0f : drift_mm(st.temp_cb, st.temp_ib));
    const bool hdr = st.fam == Family::EPC && st.intg[1] != 0;

    // Per image pixel: phase angle (cos, sin), amplitude of both exposures.
    std::vector<float> c(n), s(n), a0(n), a1(n), total(n);
    for (size_t p = 0; p < n; ++p) {
        float d = scene.distance()[p];
        float t = d + off + fpn_offset_mm(st.fpn_mm, static_cast<uint32_t>(p));
        total[p] = t;
        double th = 2.0 * kPi * t / range;
        c[p] = static_cast<float>(std::cos(th));
        s[p] = static_cast<float>(std::sin(th));
        a0[p] = amplitude(d, scene.reflectivity()[p], st.intg[0]);
        a1[p] = hdr ? amplitude(d, scene.reflectivity()[p], st.intg[1]) : a0[p];
    }

    base_.assign(frame_bytes(st.fam, st.format), 0);
    uint8_t *o = base_.data();
    if (st.fam == Family::TI) {
        for (size_t p = 0; p < n; ++p) {
            long ph = std::lround(total[p] / kTiRangeMm * 4096.0);
            uint16_t amp = clamp12(std::lround(a0[p]));
            put_le16(o + 4 * p, amp);
            put_le16(o + 4 * p + 2, static_cast<uint16_t>(((ph % 4096) + 4096) % 4096));
        }
    } else if (st.fam == Family::IMX) {
        if (st.format == 10) {
            for (size_t p = 0; p < n; ++p) {
                long ph = std::lround(total[p] / range * 32768.0) - 16384;
                put_le16(o + 2 * p, static_cast<uint16_t>(((ph % 32768) + 32768) % 32768));
            }
        } else {
            // Signed 12-bit values in the upper bits of big-endian words.
            auto put = [&](size_t plane, size_t p, float v) {
                long q = std::clamp(std::lround(v), -2048L, 2047L);
                put_be16(o + 2 * (plane * n + p), static_cast<uint16_t>(static_cast<int16_t>(q * 16)));
            };
            for (size_t p = 0; p < n; ++p) {
                float a = a0[p];
                put(0, p, a * c[p]);
                put(1, p, -a * c[p]);
                put(2, p, a * s[p]);
                put(3, p, -a * s[p]);
            }
        }
    } else {
        // EPC: unsigned 12-bit samples, planes in the sensor's row order.
        auto sample = [&](size_t p, int raw_row, int k) {
            float a = (hdr && (raw_row / 2) % 2 == 1) ? a1[p] : a0[p];
            float v = k == 0 ? c[p] : k == 1 ? s[p] : k == 2 ? -c[p] : -s[p];
            return clamp12(std::lround(2048.0f + a * v));
        };
        const int planes = st.format == 2 ? 4 : st.format == 1 ? 2 : 1;
        for (int pl = 0; pl < planes; ++pl)
            for (int i = 0; i < h; ++i) {
                int y = epc_image_row(i, h);
                bool odd_pair = (i / 2) % 2 == 1;
                // Which DCS this plane row carries: one per plane for format
                // 2; DCS0/DCS2 and DCS1/DCS3 in alternating row pairs for
                // format 1; DCS0 and DCS1 in alternating row pairs for 4/10.
                int k = planes == 4 ? pl : planes == 2 ? (odd_pair ? 1 : 0) + 2 * pl : (odd_pair ? 1 : 0);
                uint8_t *row = o + 2 * (static_cast<size_t>(pl) * n + static_cast<size_t>(i) * w);
                for (int x = 0; x < w; ++x)
                    put_le16(row + 2 * x, sample(static_cast<size_t>(y) * w + x, i, k));
            }
    }
    base_state_ = st;
    base_scene_ = &scene;
    base_valid_ = true;
}

void Synth::render(const Scene &scene, const SensorState &st, uint32_t seed, uint8_t *out) {
    prepare(scene, st);
    const size_t len = base_.size();
    const bool noisy = !noise_.empty() && !(st.fam == Family::TI) &&
                       !(st.fam == Family::IMX && st.format == 10);
    if (!noisy) {
        memcpy(out, base_.data(), len);
        return;
    }
    // Chunks that neither wrap the noise table nor overflow the stack
    // buffers, so the inner loops vectorise.
    constexpr size_t kChunk = 4096;
    uint16_t src[kChunk], dst[kChunk];
    const uint32_t off = (seed * 2654435761u) >> 16;
    const size_t ns = len / 2;
    const bool epc = st.fam == Family::EPC;
    for (size_t i = 0; i < ns;) {
        const size_t k = (off + i) & 0xFFFF;
        const size_t n = std::min({ns - i, size_t{65536} - k, kChunk});
        const int16_t *z = noise_.data() + k;
        for (size_t j = 0; j < n; ++j)
            src[j] = epc ? get_le16(&base_[2 * (i + j)]) : get_be16(&base_[2 * (i + j)]);
        if (epc) {
            // Clipped samples stay clipped.
            for (size_t j = 0; j < n; ++j) {
                int v = src[j], w = std::clamp(v + z[j], 0, 4095);
                dst[j] = static_cast<uint16_t>(v == 0 || v == 4095 ? v : w);
            }
            for (size_t j = 0; j < n; ++j)
                put_le16(out + 2 * (i + j), dst[j]);
        } else {
            for (size_t j = 0; j < n; ++j) {
                int v = std::clamp((static_cast<int16_t>(src[j]) >> 4) + z[j], -2048, 2047);
                dst[j] = static_cast<uint16_t>(v * 16);
            }
            for (size_t j = 0; j < n; ++j)
                put_be16(out + 2 * (i + j), dst[j]);
        }
        i += n;
    }
}

} // namespace qvsim
