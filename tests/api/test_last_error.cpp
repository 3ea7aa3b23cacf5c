// The failure reason a caller reads after a failed call: the code and the
// text of the error line the call logged, per thread, cleared by every call.
#include "qvoro.h"
#include "qvoro_sim.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The message of the last error-level line: what follows "[ERR]" in the
// prefix, without the line end.
std::string last_error_line(const qvtest::LogCapture &log) {
    std::string msg;
    for (const std::string &line : log.lines()) {
        const size_t at = line.find("[ERR]");
        if (at != std::string::npos)
            msg = line.substr(at + 5);
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    return msg;
}

struct LastError : ::testing::Test {
    qvtest::TempDir dir;
    qvoro_dev_t dev{};

    void SetUp() override {
        if (!qv_log_default()->ready) {
            qv_log_init(nullptr, nullptr, "QV");
            qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
        }
        qvoro_path_cfg((dir.path().string() + "/").c_str());
        char err[256] = {};
        ASSERT_EQ(qvsim_configure("--cameras 1 --pace off --model E2", err, sizeof err), 0) << err;
        ASSERT_EQ(qvoro_dev_list(&dev, 1), 1);
        ASSERT_EQ(qvoro_dev_open(&dev), &dev);
    }
    void TearDown() override {
        if (dev.ll)
            qvoro_dev_close(&dev);
        qvoro_path_cfg("./");
    }
};

TEST_F(LastError, EachFailureGivesItsCodeAndTheTextOfItsErrorLine) {
    const std::string bad_file = (dir.path() / "bad.bin").string();
    if (FILE *f = fopen(bad_file.c_str(), "wb")) {
        fputs("not a calibration file", f);
        fclose(f);
    }
    struct Case {
        const char *what;
        std::function<bool()> fails; // runs the call, true when it failed
        int32_t code;
        const char *name; // the bracketed log name the text starts with
    };
    const std::vector<Case> cases = {
        {"device open", [] { return qvoro_dev_open_by_uri("usb://9:9") == nullptr; },
         QVORO_FAIL_DEVICE, "[qvoro_dev_open]"},
        {"closed handle",
         [] {
             qvoro_dev_t closed{};
             qvoro_param_item_t it{QVORO_PARAM_FRAME_RATE, 4, {}};
             return !qvoro_param_batch_get(&closed, &it, 1);
         },
         QVORO_FAIL_DEVICE, "[qvoro_param_batch_get]"},
        {"parameter refused",
         [&] {
             qvsim_fault(0, QVSIM_FAULT_FAIL, 1, "no such parameter");
             qvoro_param_item_t it{QVORO_PARAM_FRAME_RATE, 4, {10}};
             return !qvoro_param_batch_set(&dev, &it, 1);
         },
         QVORO_FAIL_IO, "[usb_ll_check_last_cmd]"},
        {"capture start",
         [&] { return qvoro_cap_set_buffer(&dev, 1) && !qvoro_cap_start(&dev); },
         QVORO_FAIL_STATE, "[qvoro_cap_start]"},
        {"readout size",
         [&] {
             qvoro_frame_info_t info{};
             info.frame_size = 4;
             info.width = 320;
             info.height = 240;
             uint8_t raw[4] = {};
             uint16_t out[10];
             return qvoro_frame_get_dist_u16(&dev, out, 10, raw, 4, &info) == 0;
         },
         QVORO_FAIL_ARG, "[qvoro_frame_get_dist_u16]"},
        {"calibration file",
         [&] {
             qvoro_param_t p{};
             return qvoro_param_open_file(&p, bad_file.c_str()) == 0;
         },
         QVORO_FAIL_DATA, "[qvoro_param_open_file]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LogCapture log;
        ASSERT_TRUE(c.fails());
        const qvoro_error_t *e = qvoro_last_error();
        EXPECT_STREQ(qvoro_fail_name(e->code), qvoro_fail_name(c.code));
        EXPECT_EQ(std::string(e->text), last_error_line(log));
        EXPECT_EQ(std::string(e->text).rfind(c.name, 0), 0u) << e->text;
    }
}

TEST_F(LastError, EveryCallClearsItAndSilencedLogsStillSetIt) {
    // No sink takes error lines: the record is filled all the same.
    const uint32_t console = qv_log_default()->level[0];
    qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
    ASSERT_EQ(qvoro_dev_reset(&dev, 9), false);
    EXPECT_EQ(qvoro_last_error()->code, QVORO_FAIL_ARG);
    EXPECT_STREQ(qvoro_last_error()->text, "[qvoro_dev_reset] wrong reset target: 9");
    qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, console, false);

    // A call that logs no error line leaves none: neither a success nor a
    // failure reported without one (nothing ready to take).
    qvoro_param_item_t it{QVORO_PARAM_FRAME_RATE, 4, {}};
    ASSERT_TRUE(qvoro_param_batch_get(&dev, &it, 1));
    EXPECT_EQ(qvoro_last_error()->code, QVORO_FAIL_NONE);
    EXPECT_STREQ(qvoro_last_error()->text, "");
    qvoro_dev_reset(&dev, 9);
    EXPECT_EQ(qvoro_get_param_absolute_name(&dev, nullptr, 0), nullptr);
    EXPECT_EQ(qvoro_last_error()->code, QVORO_FAIL_NONE);
    // Reading the record or naming a code does not clear it.
    qvoro_dev_reset(&dev, 9);
    EXPECT_STREQ(qvoro_fail_name(QVORO_FAIL_IO), "QVORO_FAIL_IO");
    EXPECT_STREQ(qvoro_fail_name(99), "**UNKNOWN**");
    EXPECT_EQ(qvoro_last_error()->code, QVORO_FAIL_ARG);
}

TEST_F(LastError, AFailureOnAnotherThreadStaysThere) {
    ASSERT_FALSE(qvoro_dev_reset(&dev, 9));
    std::string other;
    std::thread t([&] {
        EXPECT_EQ(qvoro_last_error()->code, QVORO_FAIL_NONE);
        qvoro_dev_t closed{};
        qvoro_cap_start(&closed);
        other = qvoro_last_error()->text;
    });
    t.join();
    EXPECT_EQ(other, "[qvoro_cap_start]  Device handler Is NULL!");
    EXPECT_STREQ(qvoro_last_error()->text, "[qvoro_dev_reset] wrong reset target: 9");
}

} // namespace
