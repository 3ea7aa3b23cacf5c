// The filters keep no shared scratch state: the same calls on distinct
// buffers from several threads at once give the single-threaded results.
#include "filter_ref.h"
#include "qvoro.h"

#include <gtest/gtest.h>

#include <thread>

using namespace filtref;

namespace {

// Every filter once, into one concatenated result.
std::vector<uint16_t> run_all(const Img &src, qv_bpf2d_iir_t *bpf) {
    const int w = src.w, h = src.h;
    const size_t n = src.px.size();
    // Eleven planes of n pixels, one per filter; plane k starts at o + k * n. A filter added below
    // needs a larger factor here.
    std::vector<uint16_t> out(n * 11);
    uint16_t *o = out.data();
    const uint16_t *s = src.px.data();
    qv_median2d_u16_k3(o, s, w, h);
    qv_median2d_u16_k5(o + n, s, w, h);
    qv_median2d_u16(o + 2 * n, s, w, h, 7);
    qv_gauss2d_u16_k3(o + 3 * n, s, w, h);
    qv_gauss2d_iir_u16(o + 4 * n, s, w, h, 3.0f);
    // The band-pass filter works through a state object that the caller passes in, which is why
    // each thread is given its own.
    qv_bpf2d_iir(bpf, o + 5 * n, s, w, h);
    qv_box2d_u16_k3(o + 6 * n, s, w, h);
    qv_flypix_u16_k3(o + 7 * n, s, w, h, 100000);
    qv_fhole_u16_k3(o + 8 * n, s, w, h, 1);
    qv_fhole_u16_k5(o + 9 * n, s, w, h, 0);
    qv_fhole_u16_edt3(o + 10 * n, s, w, h);
    return out;
}

} // namespace

TEST(FiltersThreads, ConcurrentCallsMatchSerialOnes) {
    constexpr int kThreads = 4;
    const int w = 48, h = 36;
    std::vector<Img> srcs;
    std::vector<qv_bpf2d_iir_t> states(kThreads);
    // The parallel results are sized up front so each thread assigns only its own slot. The
    // sources and serial results are complete before any thread starts, so no vector grows while
    // it is being read.
    std::vector<std::vector<uint16_t>> serial, parallel(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        // A different seed per image makes the expected results differ, so data leaking between
        // threads would show.
        srcs.push_back(random_img(w, h, Mix::depth, 40 + i));
        ASSERT_EQ(qv_bpf2d_iir_init(&states[i], w, h, 0.02f, 0.1f, 0, 4096), 1);
        serial.push_back(run_all(srcs[i], &states[i]));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The band-pass state is reused from the serial run and across repetitions, so earlier
            // calls must not affect later output. Only the last repetition is compared.
            for (int rep = 0; rep < 3; ++rep)
                parallel[i] = run_all(srcs[i], &states[i]);
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(parallel[i], serial[i]) << i;
        qv_bpf2d_iir_uninit(&states[i]);
    }
}
