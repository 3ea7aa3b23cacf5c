// Four cameras at once, as an application with one thread per camera runs
// them: two EPC cameras of the same model, a TI camera and an EPC camera
// with factory calibration stream at 30 frames/s each; every thread takes
// each frame of its camera, decodes it and checks it against what that
// camera sent. No frame may be lost on the way and none may carry another
// camera's picture (each camera looks at a wall at its own distance). The
// long run takes a minute; sanitizer builds run a shorter one. CPU use is
// printed for the record, never judged.
#include "core/device.h"
#include "drivers/epc/epc.h"
#include "qvoro.h"
#include "qvoro_sim.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sanitized builds run slower than the cameras on a shared 2-core machine:
// they run shortly, for races and cross-talk, and only report losses.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kRun = 10s;
constexpr bool kJudgeLosses = false;
#else
constexpr auto kRun = 60s;
constexpr bool kJudgeLosses = true;
#endif

constexpr uint32_t W = 320, H = 240, N = W * H;
constexpr int kFps = 30;

// Camera i: model, wall distance (mm), calibration.
struct Setup {
    const char *model;
    int wall_mm;
    bool epc;
};
constexpr Setup kSetup[] = {{"E2", 1600, true}, {"E2", 2000, true}, {"T0", 2400, false}, {"E2", 1000, true}};
constexpr int kCams = 4;

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The median of the central 64 x 64 pixels.
template <class T> double centre_median(const std::vector<T> &img) {
    std::vector<double> v;
    for (uint32_t y = H / 2 - 32; y < H / 2 + 32; ++y)
        for (uint32_t x = W / 2 - 32; x < W / 2 + 32; ++x)
            v.push_back(double(img[y * W + x]));
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Camera {
    int sim = -1; // the emulator's index of the camera
    qvoro_dev_t h{};
    uint32_t frames = 0, missed = 0, foreign = 0, bad = 0, empty = 0;
    // Frames the emulator no longer has a record of: it keeps the last 256
    // frame indices, and a sanitized thread two frames a second behind a
    // full ready list can take a frame older than that.
    uint32_t unchecked = 0;
    std::string first_bad; // what was wrong with the first bad frame
    double worst_mm = 0; // largest distance error of a frame's centre
    double cpu = 0;      // seconds of the application thread
    std::string failure;

    // Takes, checks and decodes frames until `end`.
    void run(Clock::time_point end) {
        const double cpu0 = cpu_seconds(RUSAGE_THREAD);
        const bool epc = kSetup[sim].epc;
        std::vector<uint8_t> raw(epc ? 8 * N : 4 * N);
        std::vector<uint16_t> dist(N);
        std::vector<float> truth(N);
        int last = -1;
        while (Clock::now() < end) {
            qvoro_frame_t f{};
            const int32_t r = qvoro_cap_get_frames(&h, 1, raw.data(), uint32_t(raw.size()), &f);
            if (r == 0) {
                ++empty; // nothing came within the call's time-out
                continue;
            }
            if (r != 1) {
                failure = "get_frames returned " + std::to_string(r);
                break;
            }
            ++frames;
            const uint16_t idx = f.info.frame_idx;
            if (last >= 0)
                missed += uint16_t(idx - last - 1);
            last = idx;
            // The camera's own record of the frame it sent with this index.
            qvsim_frame_truth_t t{};
            if (qvsim_frame_truth(sim, idx, &t) != 0) {
                ++unchecked;
                continue;
            }
            if (t.corrupted || t.dropped ||
                t.frame_len != f.info.frame_size || t.format != f.info.frame_format ||
                (epc && (t.temp_cb != f.info.temp_cb || t.temp_ib != f.info.temp_ib))) {
                if (bad++ == 0)
                    first_bad = "frame " + std::to_string(idx) + " differs from the camera's record (corrupted " +
                                std::to_string(t.corrupted) + ", dropped " + std::to_string(t.dropped) +
                                ", size " + std::to_string(f.info.frame_size) + "/" + std::to_string(t.frame_len) +
                                ", format " + std::to_string(f.info.frame_format) + "/" + std::to_string(t.format) +
                                ")";
                continue;
            }
            if (qvoro_frame_get_dist_u16(&h, dist.data(), N, raw.data(), int32_t(f.info.frame_size), &f.info) !=
                int32_t(N)) {
                if (bad++ == 0)
                    first_bad = "frame " + std::to_string(idx) + " does not decode";
                continue;
            }
            if (qvsim_truth_image(sim, idx, 1, truth.data(), N) != int32_t(N)) {
                ++unchecked;
                continue;
            }
            const double err = std::fabs(centre_median(dist) - centre_median(truth));
            worst_mm = std::max(worst_mm, err);
            if (err > 100)
                ++foreign; // another camera's walls are 400 mm and more away
        }
        cpu = cpu_seconds(RUSAGE_THREAD) - cpu0;
    }
};

TEST(ManyCameras, FourCamerasStreamAtOnceWithoutLossOrCrossTalk) {
    if (!qv_log_default()->ready) {
        qv_log_init(nullptr, nullptr, "QV");
        qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
    }
    qvtest::TempDir dir;
    qvoro_path_cfg((dir.path().string() + "/").c_str());
    std::string opts = "--cameras 4 --fps 30 --model E2,E2,T0,E2 --calib off,off,off,12000000 --scene ";
    for (int i = 0; i < kCams; ++i)
        opts += std::string(i ? "," : "") + "flat:" + std::to_string(kSetup[i].wall_mm);
    char err[256] = {};
    ASSERT_EQ(qvsim_configure(opts.c_str(), err, sizeof err), 0) << err;

    qvoro_dev_t list[kCams];
    ASSERT_EQ(qvoro_dev_list(list, kCams), kCams);
    std::vector<Camera> cams(kCams);
    for (int i = 0; i < kCams; ++i) {
        Camera &c = cams[size_t(i)];
        c.h = list[i];
        c.sim = c.h.if_info.usb.port - 1; // camera i sits on port i + 1
        ASSERT_GE(c.sim, 0);
        ASSERT_LT(c.sim, kCams);
        ASSERT_EQ(qvoro_dev_open(&c.h), &c.h) << i;
        if (c.sim == 3) {
            EXPECT_TRUE(qv::epc::state(qv::dev::of(&c.h)->drv)->calib.mounted()) << "calibration downloaded";
        }
    }
    // A second of frames in the ready list: an application that must not
    // lose frames rides out a busy machine with it.
    for (Camera &c : cams) {
        ASSERT_TRUE(qvoro_cap_set_buffer(&c.h, kFps));
        ASSERT_TRUE(qvoro_cap_start(&c.h));
    }

    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = Clock::now(), end = t0 + kRun;
    std::vector<std::thread> threads;
    for (Camera &c : cams)
        threads.emplace_back([&c, end] { c.run(end); });
    for (std::thread &t : threads)
        t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu_all = cpu_seconds(RUSAGE_SELF) - cpu0;

    const uint32_t expected = uint32_t(kFps * std::chrono::duration<double>(kRun).count());
    for (Camera &c : cams) {
        SCOPED_TRACE("camera " + std::to_string(c.sim) + " (" + kSetup[c.sim].model + ")");
        qv_stream_state_t st{};
        qv_stream_get_state(qv::dev::of(&c.h)->stream, &st);
        qvsim_counters_t sent{};
        ASSERT_EQ(qvsim_get_counters(c.sim, &sent), 0);
        EXPECT_TRUE(c.failure.empty()) << c.failure;
        EXPECT_EQ(c.bad, 0u) << c.first_bad;
        EXPECT_EQ(c.foreign, 0u) << "worst centre error " << c.worst_mm << " mm";
        EXPECT_EQ(st.frames_discarded, 0u);
        EXPECT_GT(c.frames, c.unchecked) << "no frame checked";
        if (kJudgeLosses) {
            // A frame the camera sent is never lost on the host; those the
            // camera itself let go when the machine left the USB thread no
            // time (it keeps two) are counted apart.
            EXPECT_EQ(c.missed, sent.frames_skipped);
            EXPECT_EQ(c.empty, 0u);
            EXPECT_EQ(c.unchecked, 0u);
            EXPECT_EQ(st.frames_dropped, 0u);
            EXPECT_GE(c.frames, expected * 9 / 10);
        }
        printf("camera %d (%s%s): %u frames in %.1f s (%u missed: %llu skipped by the camera, %u dropped "
               "by the ready list; %u too old to check), worst centre error %.1f mm; application thread "
               "%.1f%% of a core\n",
               c.sim, kSetup[c.sim].model, c.sim == 3 ? ", calibrated" : "", c.frames, wall, c.missed,
               static_cast<unsigned long long>(sent.frames_skipped), st.frames_dropped, c.unchecked,
               c.worst_mm, 100 * c.cpu / wall);
        EXPECT_TRUE(qvoro_cap_stop(&c.h));
        qvoro_dev_close(&c.h);
    }
    printf("process: %.1f%% of a core for four cameras (%.1f%% each), the emulated cameras' own work "
           "included\n",
           100 * cpu_all / wall, 25 * cpu_all / wall);
    qvoro_path_cfg("./");
}

} // namespace
