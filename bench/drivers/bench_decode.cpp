// EPC decoding of a 320 x 240 four-plane frame from an emulated camera
// (default scene and noise, factory calibration downloaded at open), as an
// application reads it: distance with the default filter chain,
// uncalibrated and calibrated (targets 5,000 and 4,000 frames/s on one
// core), the gray read that follows a distance read of the same frame
// (10,000/s), and a point cloud of the decoded image (2,000/s). Then each stage of the
// distance decode alone on the same frame, for the stage shares.
// Beside it the IMX decode of a 640 x 480 four-plane frame with the IMX
// spatial chain switched on (5 x 5 median, 3 x 3 Gaussian, flying pixels,
// hole fill; target 600 frames/s calibrated), and its stages.
// The roofline: the distance decode reports the bytes its image-sized
// passes read and write per frame and the bandwidth that implies at its
// rate; BM_memcpy_same_bytes moves as many bytes with memcpy, the machine's
// limit for that traffic.
#include "drivers/epc/decode_steps.h"
#include "drivers/epc/epc.h"
#include "drivers/epc/kernel_modes.h"
#include "drivers/epc/kernels.h"
#include "qvoro_sim.h"

#include "core/device.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 320, kH = 240, kN = kW * kH;

constexpr uint32_t kImxW = 640, kImxH = 480, kImxN = kImxW * kImxH;

// The bus for the whole run: an EPC and an IMX camera, both calibrated.
struct Bus {
    std::string dir;
    qvoro_dev_t list[2]{};
    bool ok = false;
    Bus() {
        char tmpl[] = "/tmp/qvoro-bench-decode-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = tmpl;
        qvoro_log_cfg(QV_LOG_OFF, QV_LOG_OFF, 0);
        qvoro_path_cfg((dir + "/").c_str());
        char err[256];
        ok = qvsim_configure("--cameras 2 --model E2,S1 --pace off --fps 120 --calib 12000000,20000000",
                             err, sizeof err) == 0 &&
             qvoro_dev_list(list, 2) == 2;
    }
    ~Bus() { std::filesystem::remove_all(dir); }
};

Bus &bus() {
    static Bus b;
    return b;
}

// One camera of the bus for the whole run: opening downloads its
// calibration.
struct Camera {
    qvoro_dev_t dev{};
    bool ok = false;
    uint32_t n;
    std::vector<uint8_t> raw;
    qvoro_frame_info_t info{};

    Camera(int index, uint32_t pixels) : n(pixels), raw(8 * size_t(pixels)) {
        if (!bus().ok)
            return;
        dev = bus().list[index];
        if (qvoro_dev_open(&dev) != &dev)
            return;
        qvoro_frame_t fr{};
        ok = qvoro_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &fr) &&
             qv::epc::state(drv())->calib.mounted();
        info = fr.info;
    }
    ~Camera() {
        if (dev.ll)
            qvoro_dev_close(&dev);
    }
    qvoro_drv_t *drv() { return qv::dev::of(&dev)->drv; }
    qv::epc::State *st() { return qv::epc::state(drv()); }
    void calibrated(bool on) {
        if (on)
            qvoro_filter_enable(&dev, FILTER_ID_PIXEL_CALIB, nullptr);
        else
            qvoro_filter_disable(&dev, FILTER_ID_PIXEL_CALIB);
    }
};

Camera &camera() {
    static Camera cam(0, kN);
    return cam;
}

// The IMX camera with its spatial chain on, flying pixels included (a
// switch without a filter id: set in the driver state).
Camera &imx_camera() {
    static Camera cam(1, kImxN);
    static const bool smoothing = [] {
        uint8_t level = 5;
        cam.ok = cam.ok && qvoro_filter_enable(&cam.dev, FILTER_ID_SPATIAL, &level) == 1;
        if (cam.ok)
            cam.st()->flypix_en = true;
        return cam.ok;
    }();
    (void)smoothing;
    return cam;
}

void rate(benchmark::State &state) {
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Bytes per frame of the EPC distance decode's passes over whole images
// (the default chain; n pixels): the kernel reads four planes of samples
// (and, calibrated, two reference planes per pixel) and writes distances,
// confidences and the amplitude state; the 3 x 3 median, flying pixels and
// hole fill (which applies the window as it writes) each read and write one
// image; the edge-preserving
// filter reads the image twice, writes two float planes in its row pass
// and reads them twice in its column pass.
struct Traffic {
    double read, written;
};
Traffic epc_traffic(bool calibrated) {
    const double n = kN;
    const double kernel_r = 8 * n + (calibrated ? 4 * n : 0) + n, kernel_w = 2 * n + 4 * n + n;
    const double bpf_r = 2 * n + 2 * n + 16 * n, bpf_w = 8 * n + 2 * n;
    const double small_r = 3 * 2 * n, small_w = 3 * 2 * n; // median, flying pixels, hole fill and window
    return {kernel_r + bpf_r + small_r, kernel_w + bpf_w + small_w};
}

void traffic(benchmark::State &state, const Traffic &t) {
    state.counters["read_MB"] = t.read / 1e6;
    state.counters["written_MB"] = t.written / 1e6;
    state.counters["GB"] = benchmark::Counter(double(state.iterations()) * (t.read + t.written) / 1e9,
                                                benchmark::Counter::kIsRate);
}

// arg: 0 uncalibrated, 1 calibrated.
void dist_u16(benchmark::State &state, Camera &c) {
    if (!c.ok)
        return state.SkipWithError("no emulated camera");
    c.calibrated(state.range(0) == 1);
    std::vector<uint16_t> out(c.n);
    for (auto _ : state) {
        const int32_t n = qvoro_frame_get_dist_u16(&c.dev, out.data(), int32_t(c.n), c.raw.data(),
                                                   int32_t(c.raw.size()), &c.info);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    c.calibrated(true);
    rate(state);
    if (&c == &camera())
        traffic(state, epc_traffic(state.range(0) == 1));
}

// memcpy of half the decode's traffic: as many bytes read and written.
void BM_memcpy_same_bytes(benchmark::State &state) {
    const Traffic t = epc_traffic(state.range(0) == 1);
    const size_t half = size_t((t.read + t.written) / 2);
    std::vector<uint8_t> a(half, 1), b(half);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), half);
        benchmark::ClobberMemory();
    }
    traffic(state, {double(half), double(half)});
}

void BM_dist_u16(benchmark::State &state) { dist_u16(state, camera()); }
void BM_imx_dist_u16(benchmark::State &state) { dist_u16(state, imx_camera()); }

void BM_gray_after_dist(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ok)
        return state.SkipWithError("no emulated camera");
    std::vector<uint16_t> out(kN);
    qvoro_frame_get_dist_u16(&c.dev, out.data(), kN, c.raw.data(), int32_t(c.raw.size()), &c.info);
    for (auto _ : state) {
        const int32_t n = qvoro_frame_get_gray_u16(&c.dev, out.data(), kN, c.raw.data(),
                                                   int32_t(c.raw.size()), &c.info);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    rate(state);
}

void BM_gray_other_frame(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ok)
        return state.SkipWithError("no emulated camera");
    std::vector<uint16_t> out(kN);
    qvoro_frame_info_t other = c.info;
    other.frame_idx ^= 0x4000;
    for (auto _ : state) {
        const int32_t n = qvoro_frame_get_gray_u16(&c.dev, out.data(), kN, c.raw.data(),
                                                   int32_t(c.raw.size()), &other);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    rate(state);
}

void BM_pcl_76800(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ok)
        return state.SkipWithError("no emulated camera");
    std::vector<float> m(kN), pcl(3 * kN);
    qvoro_frame_get_dist_f32(&c.dev, m.data(), kN, c.raw.data(), int32_t(c.raw.size()), &c.info);
    for (auto _ : state) {
        const int32_t n = qvoro_frame_get_pcl(&c.dev, pcl.data(), int32_t(pcl.size()), m.data(), kN,
                                              kW, kH, nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    rate(state);
}

// Stages of the distance decode on the camera's frame, in image order
// where the decoder works in image order.
struct Stages {
    std::vector<uint16_t> raw_d = std::vector<uint16_t>(kN), img = std::vector<uint16_t>(kN),
                          out = std::vector<uint16_t>(kN);
    std::vector<uint32_t> raw_c = std::vector<uint32_t>(kN), conf = std::vector<uint32_t>(kN);
    std::vector<uint8_t> mask = std::vector<uint8_t>(kN, 0);
    explicit Stages(Camera &c) {
        qv::epc::calc_dist_nocalib(c.drv(), raw_d.data(), raw_c.data(), c.raw.data(), kW, kH,
                                   qv::epc::kMode4Dcs);
        qv::epc::reorder_rows_u16(img.data(), raw_d.data(), kW, kH);
        qv::epc::reorder_rows_u32(conf.data(), raw_c.data(), kW, kH);
    }
};

// kKernelRows: the kernel as the decoder runs it without HDR, straight into
// image rows with the amplitude filter (and its mask), in place of kKernel,
// kReorder and kMinamp. kFholeWindow: the hole fill with the distance
// window, as the decoder runs the two when the fill ends the chain.
enum Stage {
    kKernel, kKernelCalib, kReorder, kHdr, kMinamp, kMedian, kBpf, kFlypix, kFhole, kWindow, kUndistort,
    kKernelRows, kKernelRowsCalib, kFholeWindow
};

void BM_stage(benchmark::State &state) {
    Camera &c = camera();
    if (!c.ok)
        return state.SkipWithError("no emulated camera");
    Stages s(c);
    qv::epc::State *st = c.st();
    const uint8_t *raw = c.raw.data();
    std::vector<uint16_t> work = s.img;
    std::vector<uint32_t> cw = s.raw_c;
    const qv::epc::kern::RowPost post{2, qv::epc::amp_band(st->minamp_thr, st->minamp_hyst), s.mask.data(),
                                      qv::epc::kRejected};
    for (auto _ : state) {
        switch (state.range(0)) {
        case kKernel:
            qv::epc::calc_dist_nocalib(c.drv(), s.out.data(), cw.data(), raw, kW, kH, qv::epc::kMode4Dcs);
            break;
        case kKernelCalib:
            qv::epc::calc_dist_calib(c.drv(), s.out.data(), cw.data(), raw, kW, kH, qv::epc::kMode4Dcs);
            break;
        case kReorder:
            qv::epc::reorder_rows_u32(cw.data(), s.raw_c.data(), kW, kH);
            qv::epc::reorder_rows_u16(s.out.data(), s.raw_d.data(), kW, kH);
            break;
        case kHdr:
            work = s.raw_d, cw = s.raw_c; // the copies are part of the figure
            qv::epc::hdr_merge(work.data(), cw.data(), kW, kH);
            break;
        case kMinamp:
            qv::epc::minamp_masked(work.data(), s.conf.data(), s.mask.data(), kN, st->minamp_thr,
                                   st->minamp_hyst);
            break;
        case kMedian:
            qv_median2d_u16(s.out.data(), s.img.data(), kW, kH, 3);
            break;
        case kBpf:
            qv_bpf2d_iir(&st->bpf, s.out.data(), s.img.data(), kW, kH);
            break;
        case kFlypix:
            qv_flypix_u16_k3(s.out.data(), s.img.data(), kW, kH, st->flypix_thr);
            break;
        case kFhole:
            qv_fhole_u16_k3(s.out.data(), s.img.data(), kW, kH, 0);
            break;
        case kWindow:
            qv::epc::dist_window(work.data(), kN, st->range_mm);
            break;
        case kFholeWindow:
            qv::img::fhole_u16_k3_window(s.out.data(), s.img.data(), kW, kH, qv::epc::dist_window_of(st->range_mm));
            break;
        case kUndistort:
            qv_calib_len_undistort_u16(&st->lens_map, s.out.data(), kN, s.img.data(), kW, kH, 0);
            break;
        case kKernelRows:
            qv::epc::calc_dist_nocalib_rows(c.drv(), s.out.data(), cw.data(), raw, kW, kH, qv::epc::kMode4Dcs, post);
            break;
        case kKernelRowsCalib:
            qv::epc::calc_dist_calib_rows(c.drv(), s.out.data(), cw.data(), raw, kW, kH, qv::epc::kMode4Dcs, post);
            break;
        }
        benchmark::ClobberMemory();
    }
    rate(state);
}

// Stages of the IMX distance decode (image order throughout).
enum ImxStage { kImxKernel, kImxKernelCalib, kImxMedian5, kImxGauss3, kImxFlypix, kImxFhole, kImxWindow };

void BM_imx_stage(benchmark::State &state) {
    Camera &c = imx_camera();
    if (!c.ok)
        return state.SkipWithError("no emulated camera");
    qv::epc::State *st = c.st();
    const uint8_t *raw = c.raw.data();
    std::vector<uint16_t> img(kImxN), out(kImxN);
    std::vector<uint32_t> conf(kImxN);
    qv::epc::imx_calc_dist_calib_simple(c.drv(), img.data(), conf.data(), raw, kImxW, kImxH, qv::epc::kMode4Dcs);
    std::vector<uint16_t> work = img;
    for (auto _ : state) {
        switch (state.range(0)) {
        case kImxKernel:
            qv::epc::imx_calc_dist_calib_simple(c.drv(), out.data(), conf.data(), raw, kImxW, kImxH,
                                                qv::epc::kMode4Dcs);
            break;
        case kImxKernelCalib:
            qv::epc::imx_calc_dist_calib(c.drv(), out.data(), conf.data(), raw, kImxW, kImxH, qv::epc::kMode4Dcs);
            break;
        case kImxMedian5:
            qv_median2d_u16(out.data(), img.data(), kImxW, kImxH, 5);
            break;
        case kImxGauss3:
            qv_gauss2d_u16_k3(out.data(), img.data(), kImxW, kImxH);
            break;
        case kImxFlypix:
            qv_flypix_u16_k3(out.data(), img.data(), kImxW, kImxH, st->flypix_thr);
            break;
        case kImxFhole:
            qv_fhole_u16_k3(out.data(), img.data(), kImxW, kImxH, 0);
            break;
        case kImxWindow:
            qv::epc::dist_window(work.data(), kImxN, st->range_mm);
            break;
        }
        benchmark::ClobberMemory();
    }
    rate(state);
}

} // namespace

BENCHMARK(BM_dist_u16)->ArgName("calibrated")->Arg(0)->Arg(1);
BENCHMARK(BM_memcpy_same_bytes)->ArgName("calibrated")->Arg(0)->Arg(1);
BENCHMARK(BM_imx_dist_u16)->ArgName("calibrated")->Arg(0)->Arg(1);
BENCHMARK(BM_gray_after_dist);
BENCHMARK(BM_gray_other_frame);
BENCHMARK(BM_pcl_76800);

namespace {
const int kStagesRegistered = [] {
    static const char *const names[] = {"kernel", "kernel_calib", "reorder", "hdr", "minamp", "median", "bpf",
                                        "flypix", "fhole", "window", "undistort", "kernel_rows", "kernel_rows_calib",
                                        "fhole_window"};
    for (int i = kKernel; i <= kFholeWindow; ++i)
        benchmark::RegisterBenchmark((std::string("BM_stage_") + names[i]).c_str(), BM_stage)
            ->Arg(i)
            ->Unit(benchmark::kMicrosecond);
    static const char *const imx_names[] = {"kernel", "kernel_calib", "median5", "gauss3", "flypix", "fhole", "window"};
    for (int i = kImxKernel; i <= kImxWindow; ++i)
        benchmark::RegisterBenchmark((std::string("BM_imx_stage_") + imx_names[i]).c_str(), BM_imx_stage)
            ->Arg(i)
            ->Unit(benchmark::kMicrosecond);
    return 0;
}();

} // namespace
