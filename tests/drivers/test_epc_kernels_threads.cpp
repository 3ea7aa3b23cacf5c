// The calibrated kernels hold the driver's lock while they read the
// reference planes: a remount on another thread never frees them mid-frame.
#include "drivers/epc/kernel_modes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

TEST(EpcKernelsThreads, RemountDuringDecode) {
    using namespace qv::epc;
    qvoro_drv_t drv{"EPC chip driver", "E2", &drv_ops, nullptr, nullptr};
    auto st = std::make_unique<State>();
    drv.priv = st.get();
    st->mod_freq = 12000000;
    st->range_mm = 12491;
    // Two planes: 4000 and 10000 after their headers.
    std::vector<uint16_t> planes(2 * size_t(kPlaneBytes) / 2, 4000);
    std::fill(planes.begin() + kPlaneBytes / 2, planes.end(), uint16_t(10000));
    auto mount = [&](bool on) {
        std::lock_guard<std::mutex> g(st->lock);
        Calib &c = st->calib;
        c.payload = {};
        if (!on)
            return;
        c.payload = planes;
        c.drv.freq = 12000000;
        c.num_dist = 2;
        c.step_um = 300000;
        c.mean_first = 4000;
        c.mean_last = 10000;
    };
    mount(true);
    constexpr uint32_t w = 32, h = 16, n = w * h;
    std::vector<uint8_t> raw(8 * n, 0x08);
    std::vector<uint16_t> dst(n);
    std::vector<uint32_t> conf(n);
    ASSERT_TRUE(calc_dist_calib(&drv, dst.data(), conf.data(), raw.data(), w, h, kMode4Dcs));
    const uint16_t want = dst[0];
    std::atomic<bool> stop{false};
    std::thread remounter([&] {
        for (int i = 0; !stop; ++i)
            mount(i % 2 == 1);
    });
    // Each frame either saw the whole planes or found none.
    for (int i = 0; i < 200; ++i) {
        std::fill(dst.begin(), dst.end(), uint16_t(0));
        if (calc_dist_calib(&drv, dst.data(), conf.data(), raw.data(), w, h, kMode4Dcs)) {
            ASSERT_EQ(std::count(dst.begin(), dst.end(), want), ptrdiff_t(n));
        } else {
            ASSERT_EQ(std::count(dst.begin(), dst.end(), 0), ptrdiff_t(n));
        }
    }
    stop = true;
    remounter.join();
}
