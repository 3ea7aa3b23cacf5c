// Feeding a camera stream and fetching each frame, beside memcpy of the same
// frame bytes. The stream is what a camera sends: 614400-byte frames, one
// segment each (36-byte header, payload word sum on), delivered in the
// transport's 153600-byte chunks. The memcpy peer reads the same stream
// buffer and writes the same destination as the fetch does, so both start
// from the same cache state; the parser copies twice (into its frame, then
// out), which makes 50 % of memcpy the mark of two copies at full speed.
#include "qvoro.h"
#include "stream/wire.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFrame = 614400;
constexpr size_t kChunk = 153600;
constexpr int kFrames = 8; // frames in the stream, fed round and round

struct CameraStream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> payload_at;

    explicit CameraStream(bool dsum) {
        for (int f = 0; f < kFrames; ++f) {
            std::vector<uint8_t> payload(kFrame);
            for (uint32_t i = 0; i < kFrame; ++i)
                payload[i] = static_cast<uint8_t>(i * 13 + f * 71 + (i >> 11));
            qv_stream_hdr_t h{};
            h.sidx = static_cast<uint16_t>(f);
            h.len = h.frlen = kFrame;
            h.fridx = static_cast<uint16_t>(f);
            h.frfmt = 1;
            h.flags0 = QV_STREAM_FLAG0_FRAME_START;
            h.flags1 = dsum ? QV_STREAM_FLAG1_DSUM : 0;
            h.dsum = dsum ? qv::stream::sum_le32(payload.data(), kFrame / 4) : 0;
            uint8_t raw[QV_STREAM_HDR_SIZE];
            qv::stream::seal_hdr(&h, raw);
            bytes.insert(bytes.end(), raw, raw + sizeof raw);
            payload_at.push_back(bytes.size());
            bytes.insert(bytes.end(), payload.begin(), payload.end());
        }
    }
};

void BM_memcpy_frame(benchmark::State &state) {
    CameraStream cs(true);
    std::vector<uint8_t> dst(kFrame);
    int f = 0;
    for (auto _ : state) {
        memcpy(dst.data(), cs.bytes.data() + cs.payload_at[f], kFrame);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kFrame));
}

// The floor under the parser: each frame copied into a frame-sized block and
// out again, with nothing else. Two blocks take turns, as the parser's do:
// the chunk that ends a frame begins the next, so the next frame's block is
// taken before the caller fetches the last one.
void BM_memcpy_frame_twice(benchmark::State &state) {
    CameraStream cs(true);
    std::vector<uint8_t> dst(kFrame);
    std::vector<uint8_t> block[2] = {std::vector<uint8_t>(kFrame), std::vector<uint8_t>(kFrame)};
    int f = 0;
    for (auto _ : state) {
        uint8_t *mid = block[f & 1].data();
        memcpy(mid, cs.bytes.data() + cs.payload_at[f], kFrame);
        memcpy(dst.data(), mid, kFrame);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kFrame));
}

// One iteration: the chunks up to the next complete frame, then its fetch.
void feed_and_fetch(benchmark::State &state, bool dsum) {
    CameraStream cs(dsum);
    qv_stream_t *s = qv_stream_create(nullptr);
    std::vector<uint8_t> dst(kFrame);
    size_t at = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        bool ready = false;
        while (!ready) {
            size_t n = std::min(kChunk, cs.bytes.size() - at);
            ready = qv_stream_feed_input(s, cs.bytes.data() + at, static_cast<int32_t>(n));
            at = (at + n) % cs.bytes.size();
        }
        frames += qv_stream_fetch_frames(s, dst.data(), dst.size(), 1, nullptr, false);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    qv_stream_state_t st;
    qv_stream_get_state(s, &st);
    if (st.frames_discarded || st.frames_dropped)
        state.SkipWithError("frames lost");
    qv_stream_destroy(s);
    state.SetBytesProcessed(frames * int64_t(kFrame));
}

void BM_stream_feed_fetch(benchmark::State &state) { feed_and_fetch(state, true); }
void BM_stream_feed_fetch_nosum(benchmark::State &state) { feed_and_fetch(state, false); }

void BM_stream_hash16_hdr(benchmark::State &state) {
    uint8_t hdr[34];
    for (int i = 0; i < 34; ++i)
        hdr[i] = static_cast<uint8_t>(i * 29);
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_stream_hash16(hdr, 34, 0));
}

} // namespace

BENCHMARK(BM_memcpy_frame);
BENCHMARK(BM_memcpy_frame_twice);
BENCHMARK(BM_stream_feed_fetch);
BENCHMARK(BM_stream_feed_fetch_nosum);
BENCHMARK(BM_stream_hash16_hdr);
