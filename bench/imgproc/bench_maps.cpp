// Undistortion against cv::remap (nearest neighbour, precomputed fixed-point
// maps) on the same image and map, and the distance colour map against
// cv::applyColorMap on an 8-bit image of the same size. OpenCV runs on one
// thread, like the library.
#include "qvoro.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef QVORO_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// A depth scene: a slanted wall with some holes (0) and rejected pixels.
std::vector<uint16_t> scene(int w, int h) {
    std::vector<uint16_t> v(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A hash of the coordinates in place of a random generator, so each call gives the
            // same image; the unsigned products may wrap. Pixel (0, 0) hashes to 0 and is a hole.
            uint32_t hash = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u);
            uint16_t d = static_cast<uint16_t>(800 + x * 4 + y * 2 + (hash & 31));
            // Tested first, so a pixel that meets both conditions is a hole.
            if (hash % 97 == 0)
                d = 0;
            else if (hash % 211 == 0)
                d = 65300;
            v[size_t(y) * w + x] = d;
        }
    return v;
}

// Holds the undistortion map for one benchmark: built in the constructor, released in the
// destructor, hence on every way out.
struct Lens {
    qv_len_map_t map{};
    explicit Lens(int w, int h) {
        // The first four values scale with the frame: 160, 120, 200, 200 at 320 x 240 and twice
        // that at 640 x 480, so both sizes bend alike.
        const qvoro_lens_param_t p = {
            w / 2.0, h / 2.0, w * 0.625, w * 0.625, {-0.3, 0.08, 0.001, -0.001, 0}, w, h};
        qv_calib_len_init_map(&map, &p);
    }
    ~Lens() { qv_calib_len_uninit_map(&map); }
};

void BM_undistort_u16(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    Lens lens(w, h);
    auto src = scene(w, h);
    std::vector<uint16_t> dst(src.size());
    for (auto _ : state) {
        qv_calib_len_undistort_u16(&lens.map, dst.data(), int32_t(dst.size()), src.data(), w, h, 0);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(src.size()));
}
BENCHMARK(BM_undistort_u16)->Args({320, 240})->Args({640, 480});

void BM_cmap_dist_u16_to_RGB(benchmark::State &state) {
    qvoro_init("/dev/null");
    auto src = scene(640, 480);
    // Three bytes per pixel: 921600 for the 307200 pixels of src.
    std::vector<uint8_t> dst(src.size() * 3);
    for (auto _ : state) {
        qvoro_cmap_dist_u16_to_RGB(dst.data(), int32_t(dst.size()), src.data(), int32_t(src.size()),
                                   QVORO_CMAP_OUTFMT_RGB, 0, 4000);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    qvoro_uninit();
    state.SetItemsProcessed(state.iterations() * int64_t(src.size()));
}
BENCHMARK(BM_cmap_dist_u16_to_RGB);

#ifdef QVORO_HAVE_OPENCV

void BM_cv_remap_nearest(benchmark::State &state) {
    cv::setNumThreads(1);
    const int w = int(state.range(0)), h = int(state.range(1));
    Lens lens(w, h);
    auto pixels = scene(w, h);
    // src is a header over pixels, which must outlive it; dst is empty, so remap allocates it in
    // the first iteration and reuses it.
    cv::Mat src(h, w, CV_16UC1, pixels.data()), dst;
    // The same map as float coordinates, then OpenCV's fixed-point form.
    cv::Mat mx(h, w, CV_32FC1), my(h, w, CV_32FC1), m1, m2;
    for (int i = 0; i < w * h; ++i) {
        // k is used as a source pixel index: with w = 320, 1000 becomes column 40, row 3. A
        // negative k becomes (-1, -1), outside the image, where the constant border gives 0.
        const int32_t k = lens.map.map[i];
        mx.at<float>(i / w, i % w) = k < 0 ? -1.0f : float(k % w);
        my.at<float>(i / w, i % w) = k < 0 ? -1.0f : float(k / w);
    }
    // With true for nearest neighbour, m1 holds whole pixel coordinates and no fraction table is
    // needed, so remap gets noArray().
    cv::convertMaps(mx, my, m1, m2, CV_16SC2, true);
    for (auto _ : state) {
        cv::remap(src, dst, m1, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                  cv::Scalar(0));
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(w) * h);
}
BENCHMARK(BM_cv_remap_nearest)->Args({320, 240})->Args({640, 480});

void BM_cv_applyColorMap(benchmark::State &state) {
    cv::setNumThreads(1);
    auto depth = scene(640, 480);
    cv::Mat src(480, 640, CV_8UC1), dst;
    // 4095 becomes 255; larger depths wrap in the cast, 65300 to 241. That changes the colours,
    // not the work.
    for (int i = 0; i < 640 * 480; ++i)
        src.data[i] = static_cast<uint8_t>(depth[i] >> 4);
    for (auto _ : state) {
        cv::applyColorMap(src, dst, cv::COLORMAP_JET);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(BM_cv_applyColorMap);

#endif

} // namespace
