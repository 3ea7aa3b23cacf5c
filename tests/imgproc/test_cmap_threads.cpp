// Distance converters on several threads at once, each with its own range:
// every image is coloured with the range its call passed.
#include "imgproc/cmap.h"
#include "qvoro.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(CmapThreads, ConcurrentRangesStayPerCall) {
    // The library tables are set up before either thread starts and released only after both have
    // joined.
    qv::library_cmap_init();
    qv_cmap_t ref_near{}, ref_far{};
    // The references use the library's own entry count, because a different number of steps would
    // shift colours inside the range.
    qv_cmap_init(&ref_near, qv::kLibraryCmapEntries);
    qv_cmap_init(&ref_far, qv::kLibraryCmapEntries);
    qv_cmap_set_range(&ref_near, 0, 1000);
    qv_cmap_set_range(&ref_far, 1000, 5000);

    // Depths 0 to 4999 fall inside, on the edge of and outside the two ranges: 1000 is the top of
    // one and the bottom of the other.
    std::vector<uint16_t> src(5000);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint16_t>(i);
    auto worker = [&](uint16_t lo, uint16_t hi, const qv_cmap_t *ref, int *wrong) {
        std::vector<uint8_t> out(src.size() * 4);
        for (int round = 0; round < 50; ++round) {
            qvoro_cmap_dist_u16_to_RGB(out.data(), int32_t(out.size()), src.data(),
                                       int32_t(src.size()), QVORO_CMAP_OUTFMT_RGB32, lo, hi);
            for (size_t i = 0; i < src.size(); i += 7) {
                // Byte 0 becomes the low byte of the colour; the fourth byte is not compared.
                const uint32_t c = out[4 * i] | out[4 * i + 1] << 8 | out[4 * i + 2] << 16;
                *wrong += c != qv_cmap_get_color(ref, src[i]);
            }
        }
    };
    // Each thread has its own counter, read only after the joins, so neither needs to be atomic.
    int wrong_near = 0, wrong_far = 0;
    std::thread a(worker, 0, 1000, &ref_near, &wrong_near);
    std::thread b(worker, 1000, 5000, &ref_far, &wrong_far);
    a.join();
    b.join();
    EXPECT_EQ(wrong_near, 0);
    EXPECT_EQ(wrong_far, 0);

    qv_cmap_uninit(&ref_near);
    qv_cmap_uninit(&ref_far);
    qv::library_cmap_uninit();
}
