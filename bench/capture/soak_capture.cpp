// Soak run of the capture path: an emulated EPC camera streams unpaced
// through the USB transport and the capture engine, and the application
// takes every frame with qvoro_cap_get_frames and decodes its distance
// image, a million frames by default. Resident memory (VmRSS) is printed
// after a warm-up and then every tenth of the run, so a leak or a growing
// cache shows as a rising figure; the run time, frames/s and the frames the
// ready list dropped or the parser discarded close the report.
//
// Not a Google Benchmark and not part of scripts/bench.sh (it runs for
// many minutes): build/bench/capture/soak_capture [frames] [max_seconds]
#include "qvoro.h"
#include "qvoro_sim.h"
#include "core/device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPixels = 320 * 240;
constexpr uint32_t kFrame = 8 * kPixels; // four 16-bit planes
constexpr uint64_t kWarmUp = 2000;

// Resident set size in kB from /proc/self/status, or -1.
long rss_kb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kb = strtol(line + 6, nullptr, 10);
            break;
        }
    fclose(f);
    return kb;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

} // namespace

int main(int argc, char **argv) {
    const uint64_t frames = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
    const double max_s = argc > 2 ? strtod(argv[2], nullptr) : 0;
    qv_log_init(nullptr, nullptr, "QV");
    qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
    char err[256];
    if (qvsim_configure("--cameras 1 --model E2 --pace off", err, sizeof err) != 0) {
        fprintf(stderr, "emulator: %s\n", err);
        return 1;
    }
    qvoro_dev_t h{};
    if (qvoro_dev_list(&h, 1) != 1 || qvoro_dev_open(&h) != &h || !qvoro_cap_start(&h)) {
        fprintf(stderr, "no camera to stream from\n");
        return 1;
    }
    std::vector<uint8_t> raw(kFrame);
    std::vector<uint16_t> dist(kPixels);
    uint64_t done = 0, failed = 0;
    long rss_warm = -1;
    const auto t0 = Clock::now();
    auto tw = t0;
    printf("soak: %llu frames of 320 x 240 (format 2), taken and decoded one by one\n",
           static_cast<unsigned long long>(frames));
    while (done < frames && (max_s <= 0 || since(t0) < max_s)) {
        qvoro_frame_t f{};
        if (qvoro_cap_get_frames(&h, 1, raw.data(), kFrame, &f) != 1 ||
            qvoro_frame_get_dist_u16(&h, dist.data(), kPixels, raw.data(), int32_t(kFrame), &f.info) !=
                int32_t(kPixels)) {
            ++failed;
            if (failed > 100)
                break;
            continue;
        }
        ++done;
        if (done == kWarmUp) {
            rss_warm = rss_kb();
            tw = Clock::now();
            printf("after warm-up (%llu frames, %.1f s): VmRSS %ld kB\n",
                   static_cast<unsigned long long>(done), since(t0), rss_warm);
        } else if (done % (frames / 10 ? frames / 10 : 1) == 0) {
            printf("%llu frames, %.1f s: VmRSS %ld kB\n", static_cast<unsigned long long>(done), since(t0),
                   rss_kb());
        }
        fflush(stdout);
    }
    const double s = since(t0);
    const long rss_end = rss_kb();
    qv_stream_state_t st{};
    qv_stream_get_state(qv::dev::of(&h)->stream, &st);
    qvoro_cap_stop(&h);
    qvoro_dev_close(&h);
    printf("end: %llu frames in %.1f s (%.0f frames/s after warm-up), %llu failed retrievals; "
           "ready list dropped %u, parser discarded %u\n",
           static_cast<unsigned long long>(done), s,
           done > kWarmUp ? double(done - kWarmUp) / since(tw) : 0.0, static_cast<unsigned long long>(failed),
           st.frames_dropped, st.frames_discarded);
    printf("VmRSS after warm-up %ld kB, at the end %ld kB (%+ld kB)\n", rss_warm, rss_end, rss_end - rss_warm);
    return failed > 100 ? 1 : 0;
}
