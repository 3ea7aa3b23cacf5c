// Decoding allocates nothing per frame: once a camera's first frame has
// sized the scratch images, distance, gray and point-cloud readouts of
// further frames take no memory from the heap. The allocator is replaced in
// this program to count the calls made on the test's own thread (the
// emulator's threads allocate as they please). Sanitizers bring allocators
// of their own, so under them the test only runs the readouts.
#include "qvoro.h"
#include "qvoro_sim.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_COUNT_ALLOCS 0
#else
#define QV_COUNT_ALLOCS 1
#endif

namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocs = 0;

inline void note() {
    if (t_counting)
        ++t_allocs;
}
} // namespace

#if QV_COUNT_ALLOCS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void *calloc(size_t c, size_t n) {
    note();
    return __libc_calloc(c, n);
}
void *realloc(void *p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t a, size_t n) {
    note();
    return __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n) {
    note();
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n) {
    note();
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12; // ENOMEM
}
void free(void *p) { __libc_free(p); }
}
#endif

namespace {

// Allocations made by fn on this thread.
template <class Fn> size_t allocs_of(Fn fn) {
    t_allocs = 0;
    t_counting = true;
    fn();
    t_counting = false;
    return t_allocs;
}

struct Cam {
    qvoro_dev_t dev{};
    uint32_t w, h;
    std::vector<uint8_t> raw;
    qvoro_frame_info_t info{};
    Cam(const qvoro_dev_t &listed, uint32_t width, uint32_t height)
        : dev(listed), w(width), h(height), raw(8 * size_t(width) * height) {}
    ~Cam() {
        if (dev.ll)
            qvoro_dev_close(&dev);
    }
    bool snapshot() {
        qvoro_frame_t fr{};
        if (!qvoro_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &fr))
            return false;
        info = fr.info;
        return true;
    }
};

TEST(DecodeAlloc, FramesAfterTheFirstTakeNoHeap) {
    qvtest::TempDir dir;
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_OFF, 0);
    qvoro_path_cfg((dir.path().string() + "/").c_str());
    char err[256] = {};
    ASSERT_EQ(qvsim_configure("--cameras 2 --model E2,S1 --pace off --calib 12000000,20000000", err, sizeof err), 0)
        << err;
    qvoro_dev_t list[2];
    ASSERT_EQ(qvoro_dev_list(list, 2), 2);

    struct Case {
        int camera;
        bool calibrated;
    } cases[] = {{0, false}, {0, true}, {1, false}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "camera " << c.camera << (c.calibrated ? " calibrated" : ""));
        Cam cam(list[c.camera], c.camera == 0 ? 320 : 640, c.camera == 0 ? 240 : 480);
        ASSERT_EQ(qvoro_dev_open(&cam.dev), &cam.dev);
        if (c.calibrated)
            ASSERT_TRUE(qvoro_filter_enable(&cam.dev, FILTER_ID_PIXEL_CALIB, nullptr));
        else
            qvoro_filter_disable(&cam.dev, FILTER_ID_PIXEL_CALIB);
        const int32_t n = int32_t(cam.w * cam.h), raw_len = int32_t(cam.raw.size());
        std::vector<uint16_t> img(size_t(n) * 2);
        std::vector<float> metres(static_cast<size_t>(n)), cloud(static_cast<size_t>(n) * 4);
        // What each readout returned: checked outside the counted calls,
        // as a failing check allocates its message.
        int32_t got[4] = {};
        auto readouts = [&] {
            got[0] = qvoro_frame_get_dist_u16(&cam.dev, img.data(), n, cam.raw.data(), raw_len, &cam.info);
            got[1] = qvoro_frame_get_gray_u16(&cam.dev, img.data(), n, cam.raw.data(), raw_len, &cam.info);
            got[2] = qvoro_frame_get_dist_f32(&cam.dev, metres.data(), n, cam.raw.data(), raw_len, &cam.info);
            got[3] = qvoro_frame_get_pcl(&cam.dev, cloud.data(), 3 * n, metres.data(), n, int32_t(cam.w),
                                         int32_t(cam.h), nullptr);
        };
        ASSERT_TRUE(cam.snapshot());
        readouts(); // the first frame sizes the scratch images
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(cam.snapshot());
            const size_t allocs = allocs_of(readouts);
            for (int32_t v : got)
                EXPECT_EQ(v, n) << "frame " << frame;
            if (QV_COUNT_ALLOCS) {
                EXPECT_EQ(allocs, 0u) << "frame " << frame;
            }
        }
    }
    qvoro_path_cfg("./");
}

} // namespace
