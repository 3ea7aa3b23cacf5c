// Point clouds of a 320 x 240 distance image (76,800 points) from an open
// emulated camera, beside writing the same output bytes with memcpy. The
// target is 2,000 clouds/s on one core.
#include "qvoro.h"
#include "qvoro_sim.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kW = 320, kH = 240, kN = kW * kH;
// The first two values are the middle of the pixel indices: (320 - 1) / 2 and (240 - 1) / 2.
const qvoro_pcl_lens_t kLens{159.5f, 119.5f, 210.0f, 210.0f, 1.0f};

// A wall with a step, a few invalid pixels and some beyond 60 m.
std::vector<float> scene() {
    std::vector<float> d(kN);
    // Columns 0 to 159 are the near half. The ripple adds at most 0.0096: index 500 is column 180
    // with 500 % 97 = 15, giving 2.7015.
    for (int i = 0; i < kN; ++i)
        d[i] = (i % kW < kW / 2 ? 1.2f : 2.7f) + 0.0001f * static_cast<float>(i % 97);
    // The step is odd, so parity alternates: index 0 gets 65.3, 101 gets 0, 202 gets 65.3.
    for (int i = 0; i < kN; i += 101)
        d[i] = i % 2 ? 0.0f : 65.3f;
    return d;
}

// Holds the device for one benchmark call; setup and closing stay outside the timed loop.
struct Camera {
    qvoro_dev_t h{};
    bool ok = false;
    Camera() {
        char err[256];
        qvoro_dev_t list[1];
        // The order matters: the emulator is configured before the bus is listed, and the entry is
        // copied into h before opening, because list ends with the constructor. A failing step
        // skips the rest and leaves ok false.
        ok = qvsim_configure("--cameras 1 --model T0 --pace off", err, sizeof err) == 0 &&
             qvoro_dev_list(list, 1) == 1 && (h = list[0], qvoro_dev_open(&h) == &h);
    }
    ~Camera() { qvoro_dev_close(&h); }
};

// Stride is the number of floats per point and picks the call: 3 for xyz, otherwise xyzd. Colour
// matters only for the latter.
template <int Stride, int Colour> void BM_pcl(benchmark::State &state) {
    Camera cam;
    if (!cam.ok) {
        state.SkipWithError("no emulated camera");
        return;
    }
    const auto dist = scene();
    std::vector<float> pcl(static_cast<size_t>(Stride) * kN);
    // The length is in floats, not bytes: 230,400 for xyz and 307,200 for xyzd.
    const auto len = static_cast<int32_t>(pcl.size());
    for (auto _ : state) {
        const int32_t n =
            Stride == 3
                ? qvoro_frame_get_pcl(&cam.h, pcl.data(), len, dist.data(), kN, kW, kH, &kLens)
                : qvoro_frame_get_pcl_xyzd(&cam.h, pcl.data(), len, dist.data(), kN, kW, kH,
                                           Colour, &kLens);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    // kIsRate divides the number of passes by the measured time; one pass makes one cloud.
    state.counters["clouds/s"] = benchmark::Counter(double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

// Copies as many bytes as a cloud of this stride holds: 921,600 for 3 floats per point, 1,228,800
// for 4.
template <int Stride> void BM_memcpy_pcl_out(benchmark::State &state) {
    std::vector<float> src(static_cast<size_t>(Stride) * kN, 1.0f), dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["clouds/s"] = benchmark::Counter(double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

} // namespace

// Each memcpy is registered just before the clouds of its size, so the report lists them together.
BENCHMARK(BM_memcpy_pcl_out<3>);
BENCHMARK(BM_pcl<3, 0>)->Name("BM_pcl_xyz");
BENCHMARK(BM_memcpy_pcl_out<4>);
BENCHMARK(BM_pcl<4, 0>)->Name("BM_pcl_xyzd");
BENCHMARK(BM_pcl<4, 1>)->Name("BM_pcl_xyzd_pseudo_colour");
