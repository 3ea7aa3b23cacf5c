// The EPC distance and gray kernels on a 320 x 240 frame, per arrangement,
// with the portable loops, AVX2 and AVX-512 (as far as the processor goes); the
// counter frames/s is what one core sustains. The IMX kernels alike, on the
// same bytes read as IMX samples.
#include "drivers/epc/kernel_modes.h"
#include "imgproc/filter_common.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using namespace qv::epc;

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH;
constexpr uint32_t kModes[] = {kMode4Dcs, kMode4DcsPairs, kMode2DcsPairs, kModeSport};

// Samples of a scene at mid range, with noise and a few clipped pixels.
std::vector<uint8_t> frame() {
    std::mt19937 rng(7);
    std::vector<uint8_t> raw(8 * size_t(kN) + 1);
    for (size_t i = 0; i < 4 * size_t(kN); ++i) {
        const size_t px = i % kN;
        uint16_t v = uint16_t(2048 + 900 * std::sin(0.0007 * double(px) + 1.57 * double(i / kN)) + rng() % 64);
        if (rng() % 500 == 0)
            v = 4095;
        raw[1 + 2 * i] = uint8_t(v);
        raw[2 + 2 * i] = uint8_t(v >> 8);
    }
    return raw;
}

struct Rig {
    qvoro_drv_t drv{"EPC chip driver", "E2", &drv_ops, nullptr, nullptr};
    std::unique_ptr<State> st = std::make_unique<State>();
    std::vector<uint8_t> raw = frame();
    std::vector<uint16_t> dst = std::vector<uint16_t>(kN);
    std::vector<uint32_t> conf = std::vector<uint32_t>(kN);
    Rig() {
        drv.priv = st.get();
        st->mod_freq = 12000000;
        st->range_mm = 12491;
        st->box_len_ph = 773;
        st->tcoef_cb_ph = 36.1f;
        st->tcoef_ib_ph = 3.1f;
        st->temp_cb = 431;
        st->temp_ib = 377;
        Calib &c = st->calib;
        c.payload.assign(5 * size_t(kPlaneBytes) / 2, 0);
        for (int k = 0; k < 5; ++k)
            for (uint32_t i = 0; i < kPixels; ++i)
                c.plane(k)[i] = uint16_t(1500 + 2600 * k + (i * 7919) % 23);
        c.drv.freq = 12000000;
        c.num_dist = 5;
        c.step_um = 300000;
        c.mean_first = 1511;
        c.mean_last = 11911;
        c.cal_cb = 400;
        c.cal_ib = 300;
        c.offset_mm = -1980;
    }
    const uint8_t *data() const { return raw.data() + 1; } // unaligned, as frames arrive
};

void set_isa(benchmark::State &state) {
    qv::filt::set_isa_limit(qv::filt::Isa(state.range(1)));
    static const char *const names[] = {"base", "avx2", "avx512"};
    state.SetLabel(names[state.range(1)]);
}

void done(benchmark::State &state) {
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    qv::filt::set_isa_limit(qv::filt::Isa::avx512);
}

// range(0): arrangement (0: 4-DCS, 1: 4-DCS row pairs, 2: 2-DCS row pairs,
// 3: sport); range(1): 0 portable, 1 AVX2, 2 AVX-512.
template <DistKernel Kernel>
void BM_dist(benchmark::State &state) {
    Rig r;
    set_isa(state);
    const uint32_t mode = kModes[state.range(0)];
    for (auto _ : state) {
        if (!Kernel(&r.drv, r.dst.data(), r.conf.data(), r.data(), kW, kH, mode))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(r.dst.data());
    }
    done(state);
}

void BM_gray(benchmark::State &state) {
    Rig r;
    set_isa(state);
    const uint32_t mode = kModes[state.range(0)];
    for (auto _ : state) {
        if (!calc_gray(&r.drv, r.dst.data(), r.data(), kW, kH, mode))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(r.dst.data());
    }
    done(state);
}

// Gray from the confidences of a distance decode.
void BM_gray_from_conf(benchmark::State &state) {
    Rig r;
    set_isa(state);
    calc_dist_nocalib(&r.drv, r.dst.data(), r.conf.data(), r.data(), kW, kH, kMode4Dcs);
    for (auto _ : state) {
        fast_sqrt_n(r.dst.data(), r.conf.data(), kN);
        benchmark::DoNotOptimize(r.dst.data());
    }
    done(state);
}

// range(0): 0 imx_calc_dist_calib_simple, 1 imx_calc_dist_phase, 2
// imx_calc_gray; range(1) as above.
void BM_imx(benchmark::State &state) {
    Rig r;
    r.st->fam = &kImx;
    r.st->calib.offset_mm = 0;
    set_isa(state);
    const int k = int(state.range(0));
    for (auto _ : state) {
        const bool ok = k == 0   ? imx_calc_dist_calib_simple(&r.drv, r.dst.data(), r.conf.data(), r.data(), kW, kH, kMode4Dcs)
                        : k == 1 ? imx_calc_dist_phase(&r.drv, r.dst.data(), r.conf.data(), r.data(), kW, kH, kModeImxPhase)
                                 : imx_calc_gray(&r.drv, r.dst.data(), r.data(), kW, kH, kMode4Dcs);
        if (!ok)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(r.dst.data());
    }
    done(state);
}

void modes(benchmark::internal::Benchmark *b) {
    for (int isa : {0, 1, 2})
        for (int m = 0; m < 4; ++m)
            b->Args({m, isa});
    b->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(BM_dist<calc_dist_nocalib>)->Name("BM_dist_nocalib")->Apply(modes);
BENCHMARK(BM_dist<calc_dist_calib>)->Name("BM_dist_calib")->Apply(modes);
BENCHMARK(BM_gray)->Apply(modes);
BENCHMARK(BM_imx)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gray_from_conf)->Args({0, 0})->Args({0, 1})->Args({0, 2})->Unit(benchmark::kMicrosecond);
