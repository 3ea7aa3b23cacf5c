// Converters against memcpy of the same output bytes (a 640 x 480 image).
#include "qvoro.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kN = 307200;

// A ramp in steps of 37 that wraps at 8000, so samples lie in 0..7999: index 216 gives 7992 and
// index 217 gives 8029 - 8000 = 29.
std::vector<uint16_t> samples() {
    std::vector<uint16_t> v(kN);
    for (int i = 0; i < kN; ++i)
        v[i] = static_cast<uint16_t>((i * 37) % 8000);
    return v;
}

// The ramp of samples() times 0.001, so values run from 0 to 7.999; index 217 gives 0.029.
std::vector<float> floats() {
    std::vector<float> v(kN);
    for (int i = 0; i < kN; ++i)
        v[i] = static_cast<float>((i * 37) % 8000) * 0.001f;
    return v;
}

void BM_memcpy_f32_out(benchmark::State &state) {
    std::vector<float> src(kN, 1.0f), dst(kN);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kN * sizeof(float));
        // Nothing reads the output, so without this pair the compiler could drop the work: the
        // first lets the pointer escape, the second makes the writes count as observed.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // Throughput counts output bytes, here 307200 x 4 = 1,228,800 per pass, so converters to
    // narrower types compare by bytes/s and not by time.
    state.SetBytesProcessed(state.iterations() * kN * int64_t(sizeof(float)));
}

void BM_conv_u16_f32(benchmark::State &state) {
    auto src = samples();
    std::vector<float> dst(kN);
    for (auto _ : state) {
        qv_conv_u16_f32(dst.data(), src.data(), kN, 0.001f);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kN * int64_t(sizeof(float)));
}

void BM_conv_u16_f32_in_place(benchmark::State &state) {
    auto src = samples();
    std::vector<float> buf(kN);
    // The samples fill the upper half of the float buffer, from byte 614,400 of 1,228,800. Float i
    // ends at byte 4i + 4 and sample i + 1 starts at 614,400 + 2i + 2, so writing element by
    // element from the front never reaches an unread sample.
    auto *back = reinterpret_cast<uint16_t *>(buf.data()) + kN;
    for (auto _ : state) {
        // The output overwrites the samples, so each pass needs them restored, outside the timed
        // part.
        state.PauseTiming();
        memcpy(back, src.data(), kN * sizeof(uint16_t));
        state.ResumeTiming();
        qv_conv_u16_f32(buf.data(), back, kN, 0.001f);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kN * int64_t(sizeof(float)));
}

void BM_conv_u16_u8(benchmark::State &state) {
    auto src = samples();
    std::vector<uint8_t> dst(kN);
    for (auto _ : state) {
        qv_conv_u16_u8(dst.data(), src.data(), kN, 4);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kN);
}

void BM_conv_u16_u32(benchmark::State &state) {
    auto src = samples();
    std::vector<uint32_t> dst(kN);
    for (auto _ : state) {
        qv_conv_u16_u32(dst.data(), src.data(), kN, 3);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kN * int64_t(sizeof(uint32_t)));
}

// One body for the three float converters; Out sets both the buffer's element size and the bytes
// counted per pass.
template <typename Out, void (*Fn)(Out *, const float *, int32_t, float)>
void BM_conv_f32(benchmark::State &state) {
    auto src = floats();
    std::vector<Out> dst(kN);
    for (auto _ : state) {
        Fn(dst.data(), src.data(), kN, 1000.0f);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kN * int64_t(sizeof(Out)));
}

} // namespace

BENCHMARK(BM_memcpy_f32_out);
BENCHMARK(BM_conv_u16_f32);
BENCHMARK(BM_conv_u16_f32_in_place);
BENCHMARK(BM_conv_u16_u8);
BENCHMARK(BM_conv_u16_u32);
// Name() replaces the template spelling in the report.
BENCHMARK_TEMPLATE(BM_conv_f32, uint8_t, qv_conv_f32_u8)->Name("BM_conv_f32_u8");
BENCHMARK_TEMPLATE(BM_conv_f32, uint16_t, qv_conv_f32_u16)->Name("BM_conv_f32_u16");
BENCHMARK_TEMPLATE(BM_conv_f32, uint32_t, qv_conv_f32_u32)->Name("BM_conv_f32_u32");
