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

Optics family_optics(Family fam) {
    // The EPC lens for 320 x 240: principal point, focal lengths and a strong
    // barrel distortion, as the host's drivers know it by default.
    const Optics epc = {157.262, 122.083, 210.783, 204.817,
                        {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954}};
    switch (fam) {
    case Family::EPC:
        return epc;
    case Family::IMX: {
        Optics o = epc;
        o.cx *= 2;
        o.cy *= 2;
        o.fx *= 2;
        o.fy *= 2;
        return o;
    }
    case Family::TI:
    default:
        // Centre between the middle pixels, focal length half the width.
        return {159.5, 119.5, 160.0, 160.0, {0, 0, 0, 0, 0}};
    }
}

void distort(const Optics &o, double x, double y, double *xd, double *yd) {
    const double k1 = o.k[0], k2 = o.k[1], p1 = o.k[2], p2 = o.k[3], k3 = o.k[4];
    const double r2 = x * x + y * y;
    const double kr = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
    *xd = x * kr + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
    *yd = y * kr + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
}

bool pixel_ray(const Optics &o, double u, double v, double *x, double *y) {
    const double k1 = o.k[0], k2 = o.k[1], p1 = o.k[2], p2 = o.k[3], k3 = o.k[4];
    const double xd = (u - o.cx) / o.fx, yd = (v - o.cy) / o.fy;
    double X = xd, Y = yd;
    for (int it = 0; it < 100; ++it) {
        double ex, ey;
        distort(o, X, Y, &ex, &ey);
        ex -= xd;
        ey -= yd;
        if (std::fabs(ex) < 1e-14 && std::fabs(ey) < 1e-14) {
            *x = X;
            *y = Y;
            return true;
        }
        const double r2 = X * X + Y * Y;
        const double kr = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double g = k1 + r2 * (2 * k2 + 3 * k3 * r2); // d kr / d r2
        const double a = kr + 2 * X * X * g + 2 * p1 * Y + 6 * p2 * X;
        const double b = 2 * X * Y * g + 2 * p1 * X + 2 * p2 * Y;
        const double d = kr + 2 * Y * Y * g + 6 * p1 * Y + 2 * p2 * X;
        const double det = a * d - b * b;
        if (!(std::fabs(det) > 1e-12))
            return false;
        X -= (d * ex - b * ey) / det;
        Y -= (a * ey - b * ex) / det;
    }
    return false;
}

namespace {

struct SceneDesc {
    std::string name;
    std::vector<double> args;
};

bool parse_scene(const std::string &desc, SceneDesc *out, std::string *err) {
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
    if (!((name == "flat" && args.size() == 1) || (name == "ramp" && args.size() == 2) ||
          (name == "default" && args.empty()))) {
        *err = "unknown scene '" + desc + "' (default, flat:MM, ramp:NEAR:FAR)";
        return false;
    }
    *out = {name, std::move(args)};
    return true;
}

// The rays of every pixel of a family's frame, (x, y) per pixel; NaN where
// no ray lands. Worked out once per family.
const std::vector<double> &family_rays(Family fam) {
    auto make = [](Family f) {
        int w, h;
        family_size(f, &w, &h);
        const Optics o = family_optics(f);
        std::vector<double> rays(2 * static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double *r = &rays[2 * (static_cast<size_t>(y) * w + x)];
                if (!pixel_ray(o, x, y, &r[0], &r[1]))
                    r[0] = r[1] = std::nan("");
            }
        return rays;
    };
    static const std::vector<double> epc = make(Family::EPC), imx = make(Family::IMX),
                                     ti = make(Family::TI);
    return fam == Family::EPC ? epc : fam == Family::IMX ? imx : ti;
}

// A rectangle facing the camera at depth z, in mm (x right, y down).
struct Panel {
    double z, x0, x1, y0, y1;
    float refl;
};

} // namespace

bool Scene::check(const std::string &desc, std::string *err) {
    SceneDesc d;
    return parse_scene(desc, &d, err);
}

bool Scene::build(const std::string &desc, Family fam, std::string *err) {
    SceneDesc sd;
    if (!parse_scene(desc, &sd, err))
        return false;
    int w, h;
    family_size(fam, &w, &h);
    const std::vector<double> &args = sd.args;
    size_t n = static_cast<size_t>(w) * h;
    std::vector<float> dist(n), refl(n);
    if (sd.name == "flat") {
        std::fill(dist.begin(), dist.end(), static_cast<float>(args[0]));
        std::fill(refl.begin(), refl.end(), 1.0f);
    } else if (sd.name == "ramp") {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double t = w > 1 ? static_cast<double>(x) / (w - 1) : 0.0;
                dist[static_cast<size_t>(y) * w + x] = static_cast<float>(args[0] + (args[1] - args[0]) * t);
            }
        std::fill(refl.begin(), refl.end(), 1.0f);
    } else {
        // A room seen from 1 m above the floor: the back wall at 3.5 m, the
        // floor, and the fronts of a far and a near box, each pixel along
        // the ray its lens bends onto it.
        constexpr double kWall = 3500.0, kFloor = 1000.0;
        constexpr Panel kBoxes[] = {{2200.0, 350.0, 1550.0, -830.0, 660.0, 0.6f},
                                    {1200.0, -840.0, -240.0, -270.0, 540.0, 0.9f}};
        const std::vector<double> &rays = family_rays(fam);
        for (size_t p = 0; p < n; ++p) {
            const double rx = rays[2 * p], ry = rays[2 * p + 1];
            double z = kWall;
            float r = 0.7f;
            if (ry > 0 && kFloor / ry < z) {
                z = kFloor / ry;
                r = 0.5f;
            }
            for (const Panel &b : kBoxes) {
                const double x = rx * b.z, y = ry * b.z;
                if (b.z < z && x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) {
                    z = b.z;
                    r = b.refl;
                }
            }
            // A pixel no ray reaches sees nothing: no light comes back.
            const bool dark = std::isnan(rx) || std::isnan(ry);
            dist[p] = dark ? static_cast<float>(kWall) : static_cast<float>(z * std::sqrt(1.0 + rx * rx + ry * ry));
            refl[p] = dark ? 0.0f : r;
        }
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
