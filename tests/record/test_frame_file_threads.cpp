// Two threads each read their own frame file of one kind: every frame keeps
// its own file's geometry.
#include "qvoro.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int kFrames = 200;

// Each sample holds frame number * 1000 + width, so frame 7 is 7003 in one file and 7040 in the
// other. The largest, 199040, is exact in a float.
void write_file(const std::string &path, int w, int h) {
    const int32_t fd = qvoro_file_open(path.c_str(), "w");
    std::vector<float> frame(size_t(w) * h);
    for (int f = 0; f < kFrames; ++f) {
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<float>(f * 1000 + w);
        qvoro_frame_save_distance(fd, QVORO_FRAME_SAVE_F32, frame.data(), w * h, w, h);
    }
    qvoro_file_close(fd);
}

// Counts the frames read back with the wrong size or content.
int read_file_frames(const std::string &path, int w, int h) {
    const int32_t fd = qvoro_file_open(path.c_str(), "r");
    // 4096 samples exceed both frame sizes, 6 and 1200, so the returned count depends on the
    // geometry and not on the capacity.
    std::vector<float> frame(64 * 64);
    int wrong = 0;
    for (int f = 0; f < kFrames; ++f) {
        int32_t rw = 0, rh = 0;
        const int32_t got = qvoro_frame_load_distance(fd, frame.data(), 64 * 64, &rw, &rh);
        // Checking the last sample, index 5 or 1199, shows that the frame was filled to its end.
        wrong += got != w * h || rw != w || rh != h ||
                 frame[size_t(w) * h - 1] != static_cast<float>(f * 1000 + w);
    }
    qvoro_file_close(fd);
    return wrong;
}

} // namespace

TEST(FrameFileThreads, EachFileKeepsItsGeometry) {
    qvtest::TempDir dir;
    write_file(dir.file("a.bin"), 3, 2);
    write_file(dir.file("b.bin"), 40, 30);
    // Each thread writes only its own counter, and both are read after the joins.
    int wrong_a = -1, wrong_b = -1;
    std::thread ta([&] { wrong_a = read_file_frames(dir.file("a.bin"), 3, 2); });
    std::thread tb([&] { wrong_b = read_file_frames(dir.file("b.bin"), 40, 30); });
    ta.join();
    tb.join();
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
}
