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

TEST_F(OutOfMemory, ParameterBatchFailsThenWorks) {
    qvoro_param_item_t fps{QVORO_PARAM_FRAME_RATE, 4, {15}};
    qvtest::LogCapture log;
    qv::mem::fail_next(1);
    EXPECT_FALSE(qvoro_param_batch_set(&dev, &fps, 1));
    EXPECT_EQ(log.count(QV_LOG_ERR, "[_qvoro_param_batch_set] malloc failed\n"), 1u);
    EXPECT_EQ(log.count(QV_LOG_ERR, "[qvoro_param_batch_set] internal error: out of memory\n"), 1u);
    EXPECT_NE(cam_u32(QVORO_PARAM_FRAME_RATE), 15u); // nothing reached the camera
    EXPECT_TRUE(qvoro_param_batch_set(&dev, &fps, 1));
    EXPECT_EQ(cam_u32(QVORO_PARAM_FRAME_RATE), 15u);
}

TEST_F(OutOfMemory, CaptureStartFailsThenCaptures) {
    qv::mem::fail_next(1);
    EXPECT_FALSE(qvoro_cap_start(&dev));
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
    qv::mem::fail_next(1);
    EXPECT_EQ(qvoro_frame_get_dist_u16(&dev, dist.data(), n, raw.data(), int32_t(raw.size()),
                                       &frame.info),
              0);
    EXPECT_EQ(qvoro_frame_get_dist_u16(&dev, dist.data(), n, raw.data(), int32_t(raw.size()),
                                       &frame.info),
              n);
}

TEST_F(OutOfMemory, CalibrationFileOpenFailsThenOpens) {
    qvoro_param_t p{};
    qv::mem::fail_next(1);
    EXPECT_NE(qvoro_param_open_file(&p, param_file().c_str()), 1);
    qvoro_param_close(&p);
    qvoro_param_t q{};
    EXPECT_EQ(qvoro_param_open_file(&q, param_file().c_str()), 1);
    qvoro_param_close(&q);
}

} // namespace
