// The C boundary: an exception never leaves an exported function, running
// out of memory inside one makes it fail and leaves the process and the
// device usable, and device calls check their handle.
#include "api/boundary.h"
#include "base/alloc.h"
#include "drivers/epc_emu.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace {

TEST(Boundary, ExceptionsBecomeTheFailureValueWithAnErrorLine) {
    struct Case {
        std::function<void()> thrower;
        const char *line;
    };
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("boom"); }, "[probe] internal error: boom\n"},
        {[] { throw std::bad_alloc(); }, "[probe] internal error: out of memory\n"},
        {[] { throw 42; }, "[probe] internal error: unknown exception\n"},
    };
    for (const Case &c : cases) {
        qvtest::LogCapture log;
        EXPECT_EQ(qv::api::guard("probe", -7, [&] {
                      c.thrower();
                      return 1;
                  }),
                  -7);
        EXPECT_EQ(log.count(QV_LOG_ERR, c.line), 1u) << c.line;
    }
    EXPECT_EQ(qv::api::guard("probe", -7, [] { return 3; }), 3);
}

TEST(Boundary, DeviceCallsRefuseNullAndClosedHandlesWithoutRunningTheBody) {
    qvtest::LogCapture log;
    bool ran = false;
    qvoro_dev_t closed{};
    for (qvoro_dev_t *dev : {static_cast<qvoro_dev_t *>(nullptr), &closed})
        EXPECT_FALSE(qv::api::device_call("probe", dev, false, [&] { return ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[probe]  Device handler Is NULL!\r\n"), 2u);
    // A function with its own line for a closed handle logs that instead.
    EXPECT_EQ(qv::api::device_call("probe", &closed, -1, [] { return 0; }, qv::api::no_line), -1);
    EXPECT_EQ(log.count("Device handler Is NULL!"), 2u);
}

// An EPC camera with factory calibration, opened and cached.
struct OutOfMemory : qvtest::EpcEmuTest {
    void SetUp() override {
        EpcEmuTest::SetUp();
        bus("--model E2 --calib 12000000");
        open();
    }
    void TearDown() override {
        qv::mem::fail_next(0);
        EpcEmuTest::TearDown();
    }
    std::string param_file() {
        char name[256] = {};
        qvoro_get_param_absolute_name(&dev, name, sizeof name);
        return name;
    }
};

// Makes each allocation of `call` fail in turn: every round that meets the
// failure must fail (`failed(result)`), and the round that meets none must
// succeed. Returns the number of allocations the call makes.
template <typename Call, typename Failed>
int fail_each_allocation(Call call, Failed failed) {
    for (int k = 0; k < 1000; ++k) {
        qv::mem::fail_next(1, k);
        const auto result = call();
        const bool met = !qv::mem::failures_pending();
        qv::mem::fail_next(0);
        if (!met) {
            EXPECT_FALSE(failed(result)) << "without a failure to meet";
            return k;
        }
        EXPECT_TRUE(failed(result)) << "allocation " << k << " failed, the call did not";
    }
    ADD_FAILURE() << "the call never ran to its end";
    return -1;
}

TEST_F(OutOfMemory, ParameterBatchFailsAndNothingReachesTheCamera) {
    qvoro_param_item_t fps{QVORO_PARAM_FRAME_RATE, 4, {15}};
    qvtest::LogCapture log;
    qv::mem::fail_next(1);
    EXPECT_FALSE(qvoro_param_batch_set(&dev, &fps, 1));
    EXPECT_EQ(log.count(QV_LOG_ERR, "[_qvoro_param_batch_set] malloc failed\n"), 1u);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qvoro_param_batch_set] internal error: out of memory\n"), 1u);
    EXPECT_NE(cam_u32(QVORO_PARAM_FRAME_RATE), 15u);
    EXPECT_GT(fail_each_allocation([&] { return qvoro_param_batch_set(&dev, &fps, 1); },
                                   [](bool ok) { return !ok; }),
              0);
    EXPECT_EQ(cam_u32(QVORO_PARAM_FRAME_RATE), 15u);
}

// (The start's own allocations only: once streaming, the transport thread
// allocates frames too, and the parser drops a frame it cannot hold.)
TEST_F(OutOfMemory, CaptureStartFailsThenCaptures) {
    qvtest::LogCapture log;
    qv::mem::fail_next(1);
    EXPECT_FALSE(qvoro_cap_start(&dev));
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qvoro_cap_start] internal error: out of memory\n"), 1u);
    EXPECT_FALSE(qvoro_cap_is_ongoing(&dev));
    ASSERT_TRUE(qvoro_cap_start(&dev));
    std::vector<uint8_t> raw(1 << 20);
    qvoro_frame_t frame{};
    EXPECT_EQ(qvoro_cap_get_frames(&dev, 1, raw.data(), uint32_t(raw.size()), &frame), 1);
    EXPECT_TRUE(qvoro_cap_stop(&dev));
}

TEST_F(OutOfMemory, ReadoutFailsThenDecodes) {
    std::vector<uint8_t> raw(1 << 20);
    qvoro_frame_t frame{};
    ASSERT_TRUE(qvoro_cap_snapshot(&dev, raw.data(), uint32_t(raw.size()), &frame));
    const int32_t n = int32_t(frame.info.width * frame.info.height);
    std::vector<uint16_t> dist(size_t(n), 0);
    // The first decode makes the driver's work buffers.
    EXPECT_GT(fail_each_allocation(
                  [&] {
                      return qvoro_frame_get_dist_u16(&dev, dist.data(), n, raw.data(),
                                                      int32_t(raw.size()), &frame.info);
                  },
                  [&](int32_t got) { return got != n; }),
              0);
}

TEST_F(OutOfMemory, CalibrationFileOpenFailsThenOpens) {
    const std::string path = param_file();
    EXPECT_GT(fail_each_allocation(
                  [&] {
                      qvoro_param_t p{};
                      const int32_t r = qvoro_param_open_file(&p, path.c_str());
                      qvoro_param_close(&p);
                      return r;
                  },
                  [](int32_t r) { return r != 1; }),
              0);
}

} // namespace
