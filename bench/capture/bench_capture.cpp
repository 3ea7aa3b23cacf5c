// The capture path end to end on the camera emulator, unpaced: 614400-byte
// frames (320 x 240, four 16-bit planes) stream through the USB transport
// into the capture engine, and an application thread in qvoro_cap_wait
// hands them to a frame-ready callback that only counts. Reported: frames/s
// (USB 2.0 high speed carries about 87 of these per second; the target is
// ten times that), frames dropped or discarded (target 0), and the latency
// from the chunk holding a frame's last byte reaching the event handler to
// the frame reaching the callback (median and 99th percentile).
// Latency is given only for runs without drops. The peer is the transport alone: the same stream counted in the transport
// callback, the ceiling for any capture engine on this machine.
//
// Only frame information is needed here, so the camera model's registry row
// is bound to the pass-through operations of the TI driver.
#include "core/device.h"
#include "drivers/drivers.h"
#include "qvoro.h"
#include "qvoro_sim.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrame = 614400;
constexpr double kUsb2Fps = 87.0;
constexpr size_t kRing = 1 << 16;
constexpr auto kRun = std::chrono::seconds(3);

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Arrival time of each frame, by its number in the capture.
struct Timing {
    std::vector<std::atomic<int64_t>> arrival = std::vector<std::atomic<int64_t>>(kRing);
    std::vector<int64_t> latency_ns;
    std::atomic<uint32_t> moved{0};
    uint32_t delivered = 0;
    bool sizes_ok = true;
    qvoro_ll_cap_cb_t engine = nullptr;
    void *engine_user = nullptr;
    int64_t rate = 0;     // frames/s the camera is held to; 0: as fast as it goes
    int64_t start_ns = 0; // of the first frame
    const qvoro_ll_ops_t *real = nullptr;
    qvoro_ll_ops_t ops{};
};
Timing *g_t = nullptr;

// Between the transport and the capture engine: stamps each frame the
// engine's parser completes with the time its last chunk arrived.
void timing_relay(qvoro_lldev_t *ll, int32_t ev, uint8_t *data, int32_t len, void *) {
    const int64_t t = now_ns();
    g_t->engine(ll, ev, data, len, g_t->engine_user);
    qv_stream_state_t st;
    qv_stream_get_state(qv::dev::of(ll)->stream, &st);
    for (uint32_t m = g_t->moved.load(); m < st.frames_moved; ++m)
        g_t->arrival[m % kRing].store(t);
    g_t->moved.store(st.frames_moved);
    // A camera of `rate` frames/s: the stream waits until the next frame is
    // due (the transport thread blocks, as behind a slower bus).
    if (g_t->rate > 0 && st.frames_moved > 0) {
        if (g_t->start_ns == 0)
            g_t->start_ns = t;
        const int64_t due = g_t->start_ns + int64_t(st.frames_moved) * 1000000000 / g_t->rate;
        while (now_ns() < due)
            std::this_thread::sleep_for(std::chrono::nanoseconds(due - now_ns()));
    }
}

bool timing_cap_start(qvoro_lldev_t *ll, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user) {
    g_t->engine = cb;
    g_t->engine_user = user;
    return g_t->real->cap_start(ll, arg, timing_relay, nullptr);
}

void count_frame(qvoro_dev_t *, qvoro_frame_t *f) {
    const int64_t t = now_ns();
    g_t->sizes_ok = g_t->sizes_ok && f->info.frame_size == kFrame;
    const uint32_t k = g_t->delivered++;
    if (k < g_t->moved.load())
        g_t->latency_ns.push_back(t - g_t->arrival[k % kRing].load());
}

// A camera on a fresh bus, opened with the pass-through driver.
struct Camera {
    qvoro_dev_t h{};
    qvoro_drv_t *row = nullptr;
    const qvoro_drv_ops_t *saved = nullptr;

    bool open(const std::string &options) {
        char err[256];
        if (qvsim_configure(options.c_str(), err, sizeof err) != 0)
            return false;
        qvoro_dev_t probe{};
        strcpy(probe.product, "QVORO-E2-320");
        row = qvoro_drv_find(&probe);
        if (!row)
            return false;
        saved = row->ops;
        row->ops = &qv::ti_drv_ops;
        qvoro_dev_t list[1];
        if (qvoro_dev_list(list, 1) != 1)
            return false;
        h = list[0];
        return qvoro_dev_open(&h) == &h;
    }
    ~Camera() {
        qvoro_dev_close(&h);
        if (row)
            row->ops = saved;
    }
};

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty())
        return 0;
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return static_cast<double>(v[i]);
}

void BM_capture_wait_callback(benchmark::State &state) {
    qv_log_init(nullptr, nullptr, "QV");
    qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
    Camera cam;
    const std::string noise = std::to_string(state.range(0));
    if (!cam.open("--model E2 --format 2 --pace off --noise " + noise)) {
        state.SkipWithError("emulator setup failed");
        return;
    }
    double frames = 0, seconds = 0, dropped = 0, discarded = 0, p50 = 0, p99 = 0;
    bool sizes_ok = true;
    for (auto _ : state) {
        Timing t;
        t.latency_ns.reserve(1 << 20);
        t.rate = state.range(2);
        g_t = &t;
        t.real = cam.h.ll->desc.ops;
        t.ops = *t.real;
        t.ops.cap_start = timing_cap_start;
        cam.h.ll->desc.ops = &t.ops;
        qvoro_cap_set_callback_on_frame_ready(&cam.h, count_frame);
        qvoro_cap_set_buffer(&cam.h, static_cast<uint32_t>(state.range(1)));
        qvoro_cap_start(&cam.h);
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < kRun)
            qvoro_cap_wait(&cam.h, 100);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        qv_stream_state_t st;
        qv_stream_get_state(qv::dev::of(&cam.h)->stream, &st);
        qvoro_cap_stop(&cam.h);
        cam.h.ll->desc.ops = t.real;
        frames += t.delivered;
        seconds += s;
        dropped += st.frames_dropped;
        discarded += st.frames_discarded;
        p50 = percentile(t.latency_ns, 0.5) / 1000.0;
        p99 = percentile(t.latency_ns, 0.99) / 1000.0;
        sizes_ok = sizes_ok && t.sizes_ok;
        g_t = nullptr;
    }
    if (!sizes_ok)
        state.SkipWithError("a frame of the wrong size reached the callback");
    // With drops the k-th frame delivered is not the k-th completed: no
    // latency figure then.
    if (dropped > 0)
        p50 = p99 = -1;
    state.counters["fps"] = frames / seconds;
    state.counters["x_usb2"] = frames / seconds / kUsb2Fps;
    state.counters["dropped"] = dropped;
    state.counters["discarded"] = discarded;
    state.counters["lat_p50_us"] = p50;
    state.counters["lat_p99_us"] = p99;
}
// Args: emulator noise (2 is the camera's default, 0 streams faster), the
// ready list in frames (10 after open) and the frame rate the stream is held
// to (0: unheld; the unheld stream outruns any consumer now and then on a
// loaded machine, and the ready list then drops its oldest frames).
BENCHMARK(BM_capture_wait_callback)->ArgNames({"noise", "ready", "fps"})
    ->Args({2, 10, 0})->Args({0, 10, 0})->Args({0, 10, 1000})->Args({0, 10, 2000})
    ->Args({0, 32, 0})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

std::atomic<uint64_t> g_bytes{0};
void count_bytes(qvoro_lldev_t *, int32_t ev, uint8_t *, int32_t len, void *) {
    if (ev == QVORO_LL_EVT_DATA)
        g_bytes += static_cast<uint64_t>(len);
}

// Peer: the stream counted in the transport callback, no capture engine.
void BM_transport_only(benchmark::State &state) {
    Camera cam;
    const std::string noise = std::to_string(state.range(0));
    if (!cam.open("--model E2 --format 2 --pace off --noise " + noise)) {
        state.SkipWithError("emulator setup failed");
        return;
    }
    double frames = 0, seconds = 0;
    for (auto _ : state) {
        g_bytes = 0;
        qvoro_ll_cap_start(cam.h.ll, 0, count_bytes, nullptr);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(kRun);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        qvoro_ll_cap_stop(cam.h.ll);
        frames += static_cast<double>(g_bytes.load()) / (kFrame + 36);
        seconds += s;
    }
    state.counters["fps"] = frames / seconds;
    state.counters["x_usb2"] = frames / seconds / kUsb2Fps;
}
BENCHMARK(BM_transport_only)->ArgName("noise")->Arg(2)->Arg(0)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
