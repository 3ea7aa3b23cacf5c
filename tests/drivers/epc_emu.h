// EPC cameras on the emulated bus for driver and download tests: a scratch
// path prefix, one camera opened through its list entry, its driver state
// and the camera's own parameter memory.
#pragma once

#include "core/device.h"
#include "drivers/epc/epc.h"
#include "qvoro_sim.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace qvtest {

struct EpcEmuTest : ::testing::Test {
    TempDir dir;
    qvoro_dev_t dev{};

    void SetUp() override {
        if (!qv_log_default()->ready) {
            qv_log_init(nullptr, nullptr, "QV");
            qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
        }
        qvoro_path_cfg((dir.path().string() + "/").c_str());
    }
    void TearDown() override {
        close();
        qvoro_path_cfg("./");
    }
    // One camera, unpaced, with extra options.
    void bus(const std::string &options) {
        char err[256] = {};
        const std::string opts = "--cameras 1 --pace off " + options;
        ASSERT_EQ(qvsim_configure(opts.c_str(), err, sizeof err), 0) << err;
    }
    void open() {
        qvoro_dev_t list[2];
        ASSERT_EQ(qvoro_dev_list(list, 2), 1);
        dev = list[0];
        ASSERT_EQ(qvoro_dev_open(&dev), &dev);
    }
    void close() {
        if (dev.ll)
            qvoro_dev_close(&dev);
    }
    qvoro_drv_t *drv() { return qv::dev::of(&dev)->drv; }
    qv::epc::State &st() { return *qv::epc::state(drv()); }
    // The camera's parameter value as a little-endian u32 (0xFFFFFFFF: unset).
    uint32_t cam_u32(uint8_t id) {
        uint8_t v[18] = {};
        if (qvsim_param_get(0, id, v) < 0)
            return 0xFFFFFFFF;
        return uint32_t(v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24);
    }
};

} // namespace qvtest
