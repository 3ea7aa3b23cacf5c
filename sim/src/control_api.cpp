// The test-facing control interface (qvoro_sim.h).
#include "bus.h"
#include "qvoro_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using qvsim::bus;
using qvsim::Camera;
using qvsim::Clock;

namespace {

// Runs `f` on camera `cam` under the bus lock; -1 for a bad index.
template <typename F>
int with_camera(int cam, F f) {
    // Held until `f` returns, so callbacks may use the bus and the camera freely. The mutex is not
    // recursive: a callback must not call another function of this interface that locks it.
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().ensure();
    Camera *c = bus().camera(cam);
    if (!c)
        return -1;
    int r = f(*c);
    // Sent even when `f` reports failure; woken threads have to check their condition again
    // anyway.
    bus().cv.notify_all(); // settings may make transfers complete
    return r;
}

} // namespace

extern "C" {

// Null options count as an empty string. Parsing touches no shared state, so the lock is taken
// just for the rebuild, and a parse error leaves the bus as it was.
int qvsim_configure(const char *options, char *err, size_t err_len) {
    std::vector<qvsim::CamConfig> cfgs;
    std::string why;
    bool ok = qvsim::parse_options(qvsim::split_options(options ? options : ""), &cfgs, &why);
    if (ok) {
        std::lock_guard<std::mutex> lk(bus().mu);
        ok = bus().build(cfgs, &why);
    }
    // snprintf cuts a long message to err_len and still terminates it.
    if (!ok && err && err_len)
        snprintf(err, err_len, "%s", why.c_str());
    return ok ? 0 : -1;
}

const char *qvsim_options_help(void) { return qvsim::kOptionsHelp; }

// Cameras that left the bus count as well, since unplugging clears `present` without removing the
// object.
int qvsim_camera_count(void) {
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().ensure();
    return static_cast<int>(bus().cams.size());
}

int qvsim_camera_address(int cam, uint8_t *b, uint8_t *port, uint8_t *address) {
    return with_camera(cam, [&](Camera &c) {
        // Carries out a due departure or return first, so the address is the current one.
        bus().tick(Clock::now());
        // An absent camera leaves the outputs untouched.
        if (!c.present)
            return -1;
        if (b)
            *b = c.bus;
        if (port)
            *port = c.port;
        if (address)
            *address = c.address;
        return 0;
    });
}

int qvsim_set_pacing(int cam, int on) {
    // The comma operator runs the setter and then yields 0; other callbacks below use the same
    // form.
    return with_camera(cam, [&](Camera &c) { return c.set_pacing(on != 0, Clock::now()), 0; });
}

int qvsim_set_scene(int cam, const char *scene) {
    return with_camera(cam, [&](Camera &c) {
        std::string err;
        // A null scene is refused before it could become a std::string; the error text is dropped.
        return scene && c.set_scene(scene, &err) ? 0 : -1;
    });
}

int qvsim_set_calib(int cam, const char *setting) {
    return with_camera(cam, [&](Camera &c) {
        std::string err;
        // On failure the camera keeps its previous calibration, as set_calib() stores nothing
        // until all checks have passed.
        return setting && c.set_calib(setting, &err) ? 0 : -1;
    });
}

int qvsim_set_noise(int cam, double sigma) {
    // Written as >= 0 so that NaN, for which the comparison is false, is refused too.
    return with_camera(cam, [&](Camera &c) { return sigma >= 0 ? (c.set_noise(sigma), 0) : -1; });
}

int qvsim_set_fixed_pattern(int cam, double mm) {
    return with_camera(cam, [&](Camera &c) { return mm >= 0 ? (c.set_fpn(mm), 0) : -1; });
}

int qvsim_set_drift(int cam, int on) {
    return with_camera(cam, [&](Camera &c) { return c.set_drift(on != 0), 0; });
}

int qvsim_set_format(int cam, uint16_t format) {
    return with_camera(cam, [&](Camera &c) { return c.set_format(format) ? 0 : -1; });
}

int qvsim_set_segmenting(int cam, uint32_t seg_len, uint32_t frames_per_seg, int checksum) {
    return with_camera(cam, [&](Camera &c) { return c.set_segmenting(seg_len, frames_per_seg, checksum != 0) ? 0 : -1; });
}

int qvsim_fault(int cam, int kind, int32_t n, const char *text) {
    // Checked before the lock, so a bad kind or a negative count never reaches the camera.
    if (kind < QVSIM_FAULT_NONE || kind > QVSIM_FAULT_POWER_LOSS || n < 0)
        return -1;
    return with_camera(cam, [&](Camera &c) {
        // With empty text, an injected command failure reports "command failed".
        c.set_fault(kind, n, text ? text : "", Clock::now());
        return 0;
    });
}

// The count belongs to the bus and not to a camera, so this takes the lock itself. The wake-up
// lets sleeping event handlers look at the new count.
int qvsim_fail_event_handling(int32_t n) {
    if (n < 0)
        return -1;
    std::lock_guard<std::mutex> lk(bus().mu);
    bus().failing_event_calls = n;
    bus().cv.notify_all();
    return 0;
}

int qvsim_replug(int cam) {
    return with_camera(cam, [&](Camera &c) {
        // Only a camera that is off the bus can come back.
        if (c.present)
            return -1;
        uint8_t a = bus().next_address++;
        // Addresses run from 2 to 127: after 127 has been handed out, the next one is 2.
        if (bus().next_address > 127)
            bus().next_address = 2;
        c.replug(a);
        return 0;
    });
}

// Returns the number of records held, which may exceed `max`; a null `out` just asks for it. A bad
// index gives 0, as `n` is never set.
size_t qvsim_cmd_log(int cam, qvsim_cmd_t *out, size_t max) {
    size_t n = 0;
    with_camera(cam, [&](Camera &c) { return n = c.cmd_log(out, max), 0; });
    return n;
}

int qvsim_cmd_log_clear(int cam) {
    return with_camera(cam, [&](Camera &c) { return c.cmd_log_clear(), 0; });
}

int qvsim_get_counters(int cam, qvsim_counters_t *out) {
    return with_camera(cam, [&](Camera &c) { return out ? (*out = c.counters(), 0) : -1; });
}

int qvsim_frame_truth(int cam, uint16_t frame_idx, qvsim_frame_truth_t *out) {
    return with_camera(cam, [&](Camera &c) { return out && c.truth(frame_idx, out) ? 0 : -1; });
}

int qvsim_truth_image(int cam, uint16_t frame_idx, int kind, float *out, size_t n) {
    return with_camera(cam, [&](Camera &c) {
        qvsim_frame_truth_t t;
        // truth() comes first: it tells whether the frame is known and supplies the size for the
        // return value.
        if (!out || !c.truth(frame_idx, &t) || !c.truth_image(frame_idx, kind, out, n))
            return -1;
        // Returns the number of pixels, width times height.
        return static_cast<int>(t.width) * t.height;
    });
}

int qvsim_param_get(int cam, uint8_t id, uint8_t value[18]) {
    // Returns the parameter's length, but 18 bytes are copied whatever that length is.
    return with_camera(cam, [&](Camera &c) { return value ? c.param(id, value) : -1; });
}

int qvsim_reg_get(int cam, uint8_t target, uint32_t address, uint32_t *value) {
    // A register that was never written reads as 0 and is no error.
    return with_camera(cam, [&](Camera &c) { return value ? (*value = c.reg(target, address), 0) : -1; });
}

int qvsim_flash_set(int cam, uint8_t type, const void *data, size_t len, uint16_t version) {
    return with_camera(cam, [&](Camera &c) {
        return c.flash().preset(type, static_cast<const uint8_t *>(data), len, version) ? 0 : -1;
    });
}

long qvsim_flash_get(int cam, uint8_t type, void *out, size_t max, uint16_t *version, uint32_t *address) {
    // Stays -1 when the index is bad, as the callback does not run then.
    long n = -1;
    with_camera(cam, [&](Camera &c) {
        const qvsim::Flash::Area &a = c.flash().area(type);
        // Copies at most `max` bytes, while the return value is the full size, so a caller can
        // notice a short buffer.
        if (out && !a.data.empty())
            memcpy(out, a.data.data(), std::min(max, a.data.size()));
        if (version)
            *version = a.valid ? a.version : qvsim::Flash::kBlank;
        if (address)
            *address = a.address;
        // An area without a valid image returns 0, which differs from the -1 of a bad index.
        n = a.valid ? static_cast<long>(a.data.size()) : 0;
        return 0;
    });
    return n;
}

int qvsim_flash_capacity(int cam, uint8_t type, uint32_t bytes) {
    return with_camera(cam, [&](Camera &c) { return c.flash().set_capacity(type, bytes), 0; });
}

int qvsim_flash_erase_time(int cam, uint32_t ms) {
    return with_camera(cam, [&](Camera &c) { return c.flash().set_erase_time(ms), 0; });
}

int qvsim_usb_log_level(void) {
    // Does not call ensure(), so asking for the level does not build the bus.
    std::lock_guard<std::mutex> lk(bus().mu);
    return bus().usb_log_level;
}

} // extern "C"
