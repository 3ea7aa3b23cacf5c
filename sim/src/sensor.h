// The sensor and scene model: which distance each pixel sees, how bright it
// is, and the raw samples a camera of each sensor family sends for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

enum class Family { EPC, IMX, TI };

// Sensor family and frame size of a model code ("E2", "S1", "T0", ...).
bool model_family(const std::string &model, Family *fam);
void family_size(Family fam, int *w, int *h);

// The optics a camera looks through: pinhole intrinsics in pixels (pixel
// centres at whole coordinates) and the Brown-Conrady distortion k1, k2, p1,
// p2, k3 of normalised image coordinates.
struct Optics {
    double cx, cy, fx, fy;
    double k[5];
};

// The optics of the family's cameras at their frame size: EPC cameras carry
// the lens the host's drivers assume for them by default, IMX cameras the
// same lens scaled to their larger sensor, TI cameras a distortion-free
// pinhole with a 90 degree horizontal view.
Optics family_optics(Family fam);

// Normalised image point (x, y) -> where the lens puts it, also normalised.
void distort(const Optics &o, double x, double y, double *xd, double *yd);
// The ray (x, y, 1) that the lens bends onto pixel (u, v): the distortion
// inverted by Newton's method. False when it does not converge.
bool pixel_ray(const Optics &o, double u, double v, double *x, double *y);

// Per-pixel radial distance (mm) and reflectivity (0..1) in image row order.
class Scene {
public:
    // "default" (a wall, a floor and two boxes, seen through the family's
    // optics), "flat:MM" (one distance), "ramp:NEAR:FAR" (left to right, by
    // column). False with a message for anything else.
    bool build(const std::string &desc, Family fam, std::string *err);
    // Only whether `desc` names a scene.
    static bool check(const std::string &desc, std::string *err);
    const std::vector<float> &distance() const { return dist_; }
    const std::vector<float> &reflectivity() const { return refl_; }
    int width() const { return w_; }
    int height() const { return h_; }

private:
    int w_ = 0, h_ = 0;
    std::vector<float> dist_, refl_;
};

// Everything a frame's samples depend on apart from noise.
struct SensorState {
    Family fam = Family::EPC;
    uint16_t format = 2;
    uint32_t mod_freq = 12000000;
    uint16_t intg[2] = {500, 0};
    int16_t temp_cb = 0, temp_ib = 0;
    double fpn_mm = 0;
    uint32_t scene_version = 0;

    bool operator==(const SensorState &) const = default;
};

// Added to the scene distance by the sensor's light path; the host removes it
// again with its default calibration values.
int32_t path_offset_mm(Family fam);
// Fixed-pattern path offset of pixel p (image index), within +-fpn_mm.
float fpn_offset_mm(double fpn_mm, uint32_t p);
// Temperature drift in mm at the given board temperatures (0.1 degC).
float drift_mm(int16_t temp_cb, int16_t temp_ib);
// Amplitude (samples) of a pixel at `mm` with reflectivity `refl`.
float amplitude(float mm, float refl, uint16_t intg);

// Bytes of one frame of `format` for the family, 0 when the family does not
// send that format.
size_t frame_bytes(Family fam, uint16_t format);

// Renders raw frames. Samples without noise are cached per SensorState; a
// frame is the cached samples plus noise from a shifted table.
class Synth {
public:
    void set_noise(double sigma);
    // Writes frame_bytes(fam, format) bytes. `seed` picks the noise.
    void render(const Scene &scene, const SensorState &st, uint32_t seed, uint8_t *out);
    // Builds the noise-free samples ahead of the first frame.
    void prepare(const Scene &scene, const SensorState &st) {
        if (!base_valid_ || !(base_state_ == st) || base_scene_ != &scene)
            build_base(scene, st);
    }

private:
    void build_base(const Scene &scene, const SensorState &st);
    std::vector<uint8_t> base_;
    SensorState base_state_;
    bool base_valid_ = false;
    const Scene *base_scene_ = nullptr;
    double sigma_ = 0;
    std::vector<int16_t> noise_;
};

// EPC sensors deliver each plane's rows from the middle outwards in pairs:
// image row of raw row i.
inline int epc_image_row(int i, int h) { return (i % 2 == 0) ? h / 2 - 1 - i / 2 : h / 2 + (i - 1) / 2; }

} // namespace qvsim
