// The recording writer beside plain fwrite of the same bytes (each record's
// header, fields and frame in one fwrite, default stream buffering), and the
// 16zT codec on a 320 x 240 depth image: a distance frame of the emulated
// camera (what a capture records), and two synthetic rooms. Files go to the
// system's temporary directory and are removed after each run.
#include "../imgproc/depth_scene.h"
#include "record/codec_16zt.h"
#include "record/oni_format.h"
#include "record/oni_writer.h"

#include "qvoro.h"
#include "qvoro_sim.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kFrame = 614400; // a raw 320 x 240 x 4 x 2 frame
constexpr int kFramesPerFile = 32;

std::string temp_file(const char *name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

std::vector<uint8_t> raw_frame() {
    std::vector<uint8_t> f(kFrame);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    return f;
}

void BM_writer_frames(benchmark::State &state) {
    const auto frame = raw_frame();
    const std::string path = temp_file("qvoro-bench-writer.oni");
    for (auto _ : state) {
        auto w = qv::oni::Writer::open(path.c_str());
        qv::oni::NodeDesc d;
        d.type = qv::oni::NODE_DEPTH;
        qv::oni::WNode *n = w->add_node(d);
        for (int k = 0; k < kFramesPerFile; ++k)
            w->put_data(n, frame.data(), frame.size(), 1000 + k);
        w->close();
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(state.iterations() * kFramesPerFile * int64_t(kFrame));
}

void BM_fwrite_frames(benchmark::State &state) {
    // The same bytes per frame: record header and fields, then the frame.
    std::vector<uint8_t> rec(qv::oni::record_header_size + qv::oni::data_fields_size + kFrame);
    const auto frame = raw_frame();
    std::copy(frame.begin(), frame.end(), rec.begin() + 40);
    const std::string path = temp_file("qvoro-bench-fwrite.bin");
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "w+b");
        for (int k = 0; k < kFramesPerFile; ++k)
            std::fwrite(rec.data(), 1, rec.size(), f);
        std::fclose(f);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(state.iterations() * kFramesPerFile * int64_t(kFrame));
}

// A distance frame of an emulated camera (default scene and noise, default
// filter chain), decoded as the capture engine records it.
std::vector<uint16_t> emulator_depth() {
    std::vector<uint16_t> img(320 * 240);
    char tmpl[] = "/tmp/qvoro-bench-record-XXXXXX";
    if (!mkdtemp(tmpl))
        return img;
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_OFF, 0);
    qvoro_path_cfg((std::string(tmpl) + "/").c_str());
    char err[256];
    qvoro_dev_t dev{};
    if (qvsim_configure("--cameras 1 --model E2 --pace off", err, sizeof err) == 0 &&
        qvoro_dev_list(&dev, 1) == 1 && qvoro_dev_open(&dev) == &dev) {
        std::vector<uint8_t> raw(kFrame);
        qvoro_frame_t fr{};
        if (!qvoro_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &fr) ||
            qvoro_frame_get_dist_u16(&dev, img.data(), int32_t(img.size()), raw.data(),
                                     int32_t(raw.size()), &fr.info) != int32_t(img.size()))
            std::fprintf(stderr, "no frame from the emulated camera\n");
        qvoro_dev_close(&dev);
    }
    std::filesystem::remove_all(tmpl);
    return img;
}

// Arg 2: a distance frame of the emulated camera; arg 0: the room with sensor noise, holes and removed pixels; arg 1: the
// same room without noise (a clean, smoothly sloping depth image).
std::vector<uint16_t> smooth_room(int w, int h) {
    std::vector<uint16_t> img(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float u = float(x) / w, v = float(y) / h;
            float d = v > 0.6f ? 1200.0f + 2500.0f * (1.0f - v) : 3500.0f;
            if (u > 0.15f && u < 0.35f && v > 0.3f && v < 0.75f)
                d = 1800.0f;
            if (u > 0.6f && u < 0.9f && v > 0.1f && v < 0.4f)
                d = 2600.0f - 300.0f * u;
            img[size_t(y) * w + x] = static_cast<uint16_t>(d);
        }
    return img;
}

const std::vector<uint16_t> &scene(int64_t which) {
    static const std::vector<uint16_t> noisy = depth_scene(320, 240);
    static const std::vector<uint16_t> smooth = smooth_room(320, 240);
    static const std::vector<uint16_t> emulated = emulator_depth();
    return which == 2 ? emulated : which ? smooth : noisy;
}

void BM_16zt_encode(benchmark::State &state) {
    const auto &img = scene(state.range(0));
    std::vector<uint8_t> out(2 * 2 * img.size() + 16);
    size_t n = 0;
    for (auto _ : state) {
        qv::oni::zt_encode(img.data(), 2 * img.size(), out.data(), out.size(), &n, 65535);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ratio"] = double(n) / double(2 * img.size());
    state.SetBytesProcessed(state.iterations() * int64_t(2 * img.size()));
}

void BM_16zt_decode(benchmark::State &state) {
    const auto &img = scene(state.range(0));
    std::vector<uint8_t> block(2 * 2 * img.size() + 16);
    size_t n = 0;
    qv::oni::zt_encode(img.data(), 2 * img.size(), block.data(), block.size(), &n, 65535);
    block.resize(n);
    std::vector<uint16_t> out(img.size());
    for (auto _ : state) {
        size_t io = 2 * out.size();
        qv::oni::zt_decode(block.data(), block.size(), out.data(), &io);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(2 * img.size()));
}

} // namespace

BENCHMARK(BM_writer_frames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_fwrite_frames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_16zt_encode)->ArgName("scene")->Arg(2)->Arg(0)->Arg(1);
BENCHMARK(BM_16zt_decode)->ArgName("scene")->Arg(2)->Arg(0)->Arg(1);
