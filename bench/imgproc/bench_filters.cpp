// Spatial filters beside their nearest OpenCV peers on the same synthetic
// depth frames (320 x 240 and 640 x 480). OpenCV's bilateral and the float
// Gaussian run on a float copy of the frame, as OpenCV needs. OpenCV runs on
// one thread, like the library's filters, so times compare work for work.
#include "depth_scene.h"
#include "qvoro.h"

#include <benchmark/benchmark.h>

#ifdef QVORO_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <vector>

namespace {

// Integer and float copies of one scene, with an output for each. Members are initialised in the
// order declared, so w and h must stand before src, and src before the three vectors built from
// it.
struct Frame {
    int w, h;
    std::vector<uint16_t> src, dst;
    std::vector<float> fsrc, fdst;
    explicit Frame(const benchmark::State &state)
        : w(int(state.range(0))), h(int(state.range(1))), src(depth_scene(w, h)), dst(src.size()),
          fsrc(src.begin(), src.end()), fdst(src.size()) {}
    void done(benchmark::State &state) {
        benchmark::DoNotOptimize(dst.data());
        benchmark::DoNotOptimize(fdst.data());
        // Items are pixels: a 320 x 240 run counts 76800 per iteration, so items/s compares across
        // sizes.
        state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
    }
};

// Times fn(frame) on a fresh frame of the benchmark's size.
template <class Fn> void run(benchmark::State &state, Fn fn) {
    // The scene is built before timing starts, and the filters write to dst or fdst, so src stays
    // the same for every iteration.
    Frame f(state);
    for (auto _ : state)
        fn(f);
    f.done(state);
}

// Fn is a template argument, so the timed loop calls the filter directly; it fits filters that
// take no setting beyond the frame size.
template <void (*Fn)(uint16_t *, const uint16_t *, int, int)> void BM_u16(benchmark::State &state) {
    run(state, [](Frame &f) { Fn(f.dst.data(), f.src.data(), f.w, f.h); });
}

void BM_median2d_u16_k3(benchmark::State &s) { BM_u16<qv_median2d_u16_k3>(s); }
void BM_median2d_u16_k5(benchmark::State &s) { BM_u16<qv_median2d_u16_k5>(s); }
void BM_gauss2d_u16_k3(benchmark::State &s) { BM_u16<qv_gauss2d_u16_k3>(s); }
void BM_box2d_u16_k3(benchmark::State &s) { BM_u16<qv_box2d_u16_k3>(s); }

// Larger kernels (sliding list); OpenCV has no 16-bit median beyond 5 x 5.
void BM_median2d_u16(benchmark::State &state) {
    const int k = int(state.range(2));
    run(state, [k](Frame &f) { qv_median2d_u16(f.dst.data(), f.src.data(), f.w, f.h, k); });
}

void BM_flypix_u16_k3(benchmark::State &state) {
    run(state, [](Frame &f) { qv_flypix_u16_k3(f.dst.data(), f.src.data(), f.w, f.h, 2560000); });
}

void BM_fhole_u16_k3(benchmark::State &state) {
    run(state, [](Frame &f) { qv_fhole_u16_k3(f.dst.data(), f.src.data(), f.w, f.h, 0); });
}

// Cost must not depend on sigma: range(2) is sigma.
void BM_gauss2d_iir_f32(benchmark::State &state) {
    const float sigma = float(state.range(2));
    run(state, [sigma](Frame &f) { qv_gauss2d_iir_f32(f.fdst.data(), f.fsrc.data(), f.w, f.h, sigma); });
}

// The sensor drivers' settings.
void BM_bpf2d_iir(benchmark::State &state) {
    qv_bpf2d_iir_t bpf;
    // Set up once for this frame size, outside the timed loop, and released after it. A failed
    // init returns before the loop, with no uninit.
    if (!qv_bpf2d_iir_init(&bpf, uint32_t(state.range(0)), uint32_t(state.range(1)), 0.02f, 0.1f, 0, 4096)) {
        state.SkipWithError("init failed");
        return;
    }
    run(state, [&bpf](Frame &f) { qv_bpf2d_iir(&bpf, f.dst.data(), f.src.data(), f.w, f.h); });
    qv_bpf2d_iir_uninit(&bpf);
}

#ifdef QVORO_HAVE_OPENCV
// Initialising this constant makes the call at program start-up, ahead of the benchmarks; the
// value itself carries nothing.
const bool g_cv_single_thread = [] {
    cv::setNumThreads(1);
    return true;
}();

// Headers over the vector's own memory, with no copy. Size and type already match what the OpenCV
// filters produce, so the results land in the frame's buffers.
cv::Mat u16(Frame &f, std::vector<uint16_t> &v) { return cv::Mat(f.h, f.w, CV_16UC1, v.data()); }
cv::Mat f32(Frame &f, std::vector<float> &v) { return cv::Mat(f.h, f.w, CV_32FC1, v.data()); }

void BM_cv_medianBlur(benchmark::State &state) {
    const int k = int(state.range(2));
    run(state, [k](Frame &f) { cv::medianBlur(u16(f, f.src), u16(f, f.dst), k); });
}

void BM_cv_GaussianBlur_u16_k3(benchmark::State &state) {
    run(state, [](Frame &f) {
        // With sigma 0 OpenCV takes the weights from the kernel size: 1/4, 1/2, 1/4 for size 3.
        cv::GaussianBlur(u16(f, f.src), u16(f, f.dst), cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
    });
}

void BM_cv_GaussianBlur_f32(benchmark::State &state) {
    const double sigma = double(state.range(2));
    run(state, [sigma](Frame &f) {
        // Size(0, 0) lets OpenCV derive the kernel from sigma, so the cost grows with it: on float
        // data sigma 1 gives 9 taps, sigma 20 gives 161.
        cv::GaussianBlur(f32(f, f.fsrc), f32(f, f.fdst), cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    });
}

void BM_cv_bilateralFilter_d5(benchmark::State &state) {
    run(state, [](Frame &f) {
        cv::bilateralFilter(f32(f, f.fsrc), f32(f, f.fdst), 5, 100.0, 2.0, cv::BORDER_REPLICATE);
    });
}

void BM_cv_boxFilter_k3(benchmark::State &state) {
    run(state, [](Frame &f) {
        // Depth -1 keeps 16 bits in the output, anchor (-1, -1) is the kernel centre, and true
        // divides the sum by 9.
        cv::boxFilter(u16(f, f.src), u16(f, f.dst), -1, cv::Size(3, 3), cv::Point(-1, -1), true,
                      cv::BORDER_REPLICATE);
    });
}
#endif

void sizes(benchmark::internal::Benchmark *b) { b->Args({320, 240})->Args({640, 480}); }
void sizes_k(benchmark::internal::Benchmark *b, int k) { b->Args({320, 240, k})->Args({640, 480, k}); }
void sizes_sigma(benchmark::internal::Benchmark *b) {
    for (int s : {1, 5, 20})
        b->Args({320, 240, s})->Args({640, 480, s});
}

} // namespace

BENCHMARK(BM_median2d_u16_k3)->Apply(sizes);
BENCHMARK(BM_median2d_u16_k5)->Apply(sizes);
// Apply passes just the benchmark, so a lambda adds k: two sizes for each of 7 and 11, four runs.
BENCHMARK(BM_median2d_u16)->Apply([](auto *b) { sizes_k(b, 7); sizes_k(b, 11); });
BENCHMARK(BM_gauss2d_u16_k3)->Apply(sizes);
BENCHMARK(BM_gauss2d_iir_f32)->Apply(sizes_sigma);
BENCHMARK(BM_bpf2d_iir)->Apply(sizes);
BENCHMARK(BM_box2d_u16_k3)->Apply(sizes);
BENCHMARK(BM_flypix_u16_k3)->Apply(sizes);
BENCHMARK(BM_fhole_u16_k3)->Apply(sizes);
#ifdef QVORO_HAVE_OPENCV
BENCHMARK(BM_cv_medianBlur)->Apply([](auto *b) { sizes_k(b, 3); sizes_k(b, 5); });
BENCHMARK(BM_cv_GaussianBlur_u16_k3)->Apply(sizes);
BENCHMARK(BM_cv_GaussianBlur_f32)->Apply(sizes_sigma);
BENCHMARK(BM_cv_bilateralFilter_d5)->Apply(sizes);
BENCHMARK(BM_cv_boxFilter_k3)->Apply(sizes);
#endif
