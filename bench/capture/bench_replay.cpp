// A recording replayed as a device, unpaced: 614400-byte frames (320 x 240,
// four 16-bit planes) read by the replay thread, handed to the capture
// engine as stream segments and delivered by qvoro_cap_wait to a
// frame-ready callback that only counts. Reported: frames/s delivered
// (target 1000) and frames the ready list let go. The peer is the
// recording reader alone reading the same frames into one buffer: the
// ceiling for replay on this machine.
#include "qvoro.h"
#include "record/oni_profile.h"
#include "record/oni_reader.h"
#include "record/oni_writer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kW = 320, kH = 240, kFrame = kW * kH * 8;
constexpr int kFrames = 300;

// A recording of kFrames raw frames of an E2 camera, written once.
const std::string &recording() {
    static const std::string path = [] {
        const std::string p = "/tmp/qvoro_bench_replay.oni";
        auto w = qv::oni::Writer::open(p.c_str());
        qv::oni::DeviceInfo dev;
        dev.product = "QVORO-E2-320";
        dev.serial = "000000010000000200000003";
        dev.hw_id = (uint64_t(1 ^ 2 ^ 3) << 32) | 0x01020304;
        qv::oni::record_device(*w, dev, nullptr);
        qvoro_frame_info_t info{kFrame, 2, 0, kW, kH, 2, 0, 0, 300, 320, 0, 0};
        qv::oni::WNode *n =
            qv::oni::add_frame_node(*w, qv::oni::FrameNode::replay, info, 30, 12000000);
        qv::oni::put_frame_info(*w, n, info);
        std::vector<uint8_t> frame(kFrame);
        for (int i = 0; i < kFrames; ++i) {
            for (size_t k = 0; k < frame.size(); ++k)
                frame[k] = uint8_t(k * 7 + i);
            w->put_data(n, frame.data(), frame.size(), 0);
        }
        w->close();
        return p;
    }();
    return path;
}

std::atomic<uint64_t> g_delivered{0};

void count(qvoro_dev_t *, qvoro_frame_t *) { g_delivered.fetch_add(1, std::memory_order_relaxed); }

void BM_ReplayThroughCapture(benchmark::State &state) {
    qv_log_init(nullptr, nullptr, "QV");
    qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
    qvoro_init("/tmp/qvoro_bench_replay.log");
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_OFF, QV_LOG_OFF);
    qvoro_dev_t *dev = qvoro_dev_open_by_uri(("file://" + recording()).c_str());
    if (!dev) {
        state.SkipWithError("the recording does not open");
        qvoro_uninit();
        return;
    }
    qvoro_param_item_t fps{QVORO_PARAM_FRAME_RATE, 4, {}}; // unpaced
    qvoro_param_batch_set(dev, &fps, 1);
    qvoro_cap_set_callback_on_frame_ready(dev, count);
    uint64_t delivered = 0, sent = 0;
    for (auto _ : state) {
        g_delivered = 0;
        qvoro_cap_start(dev);
        while (!qvoro_cap_wait(dev, 10000) && qvoro_cap_is_ongoing(dev)) {
        }
        qvoro_cap_stop(dev);
        delivered += g_delivered.load();
        sent += kFrames;
    }
    qvoro_dev_close(dev);
    qvoro_uninit();
    state.counters["frames/s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    state.counters["let_go"] = double(sent - delivered) / double(state.iterations());
    state.SetBytesProcessed(int64_t(delivered) * kFrame);
}
BENCHMARK(BM_ReplayThroughCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaderAlone(benchmark::State &state) {
    auto reader = qv::oni::Reader::open(recording().c_str());
    qv::oni::RNode *node = reader ? reader->find_node(qv::oni::node_name_replay) : nullptr;
    if (!node) {
        state.SkipWithError("the recording does not open");
        return;
    }
    std::vector<uint8_t> buf(kFrame);
    uint64_t frames = 0;
    for (auto _ : state) {
        reader->rewind();
        while (reader->read_node(node, buf.data(), buf.size()) == int64_t(kFrame))
            ++frames;
    }
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(frames) * kFrame);
}
BENCHMARK(BM_ReaderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
