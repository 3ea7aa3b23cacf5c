// Emulated cameras for the USB transport tests: a fresh bus per test and
// helpers to read what the cameras saw.
#pragma once

#include "core/device.h"
#include "qvoro.h"
#include "qvoro_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvtest {

struct EmuTest : ::testing::Test {
    // Cameras of the TI family open completely (no calibration to load).
    void bus(const char *options = "--cameras 2 --model T0 --pace off") {
        char err[256] = {};
        ASSERT_EQ(qvsim_configure(options, err, sizeof err), 0) << err;
    }
    void SetUp() override {
        // A logger that outlives every LogCapture: event threads log at any
        // time, also while a capture is torn down.
        if (!qv_log_default()->ready) {
            qv_log_init(nullptr, nullptr, "QV");
            qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
        }
        bus();
    }

    std::vector<qvsim_cmd_t> cmds(int cam) {
        std::vector<qvsim_cmd_t> out(qvsim_cmd_log(cam, nullptr, 0));
        out.resize(qvsim_cmd_log(cam, out.data(), out.size()));
        return out;
    }
    // Exchanges with request `req`, direction bit from bmRequestType
    // (0x80 in) and value; value -1 matches any.
    size_t count(int cam, uint8_t req, bool in, int value = -1) {
        size_t n = 0;
        for (const qvsim_cmd_t &c : cmds(cam))
            n += c.request == req && bool(c.request_type & 0x80) == in &&
                 (value < 0 || c.value == value);
        return n;
    }

    // Opens camera `cam` through its list entry.
    void open(int cam, qvoro_dev_t *h) {
        qvoro_dev_t list[4];
        ASSERT_GT(qvoro_dev_list(list, 4), cam);
        *h = list[cam];
        ASSERT_EQ(qvoro_dev_open(h), h);
    }
};

} // namespace qvtest
