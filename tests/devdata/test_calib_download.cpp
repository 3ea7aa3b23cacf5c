// Calibration download end to end against emulated EPC cameras: the pack
// streamed in data-upload mode, installed, mounted, kept while current,
// replaced when the camera's is newer; zipped packs; failures.
#include "base/log.h"
#include "drivers/epc_emu.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct CalibDownload : qvtest::EpcEmuTest {
    void bus(const std::string &calib) { EpcEmuTest::bus("--model E2 --calib " + calib); }
    std::string param_file() {
        char name[256];
        qvoro_get_param_absolute_name(&dev, name, sizeof name);
        return name;
    }
    uint32_t captures() {
        qvsim_counters_t c{};
        qvsim_get_counters(0, &c);
        return c.captures_started;
    }
    // Only the calibration file is left in the prefix.
    void expect_only_param_file() {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{fs::path(param_file()).filename().string()});
    }
};

} // namespace

TEST_F(CalibDownload, OpenWithoutLocalFileDownloadsAndMounts) {
    bus("24000000+12000000");
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("[epc_calib_save] Try to load calib data from device\n"));
    EXPECT_TRUE(log.contains("[qvoro_param_load_from_dev] valid:1, fsize:1689600, fr_num: 11\n"));
    expect_only_param_file();
    qvoro_param_t p;
    ASSERT_EQ(qvoro_param_open_file(&p, param_file().c_str()), 1);
    qvoro_param_close(&p);

    // The first block's frequency is mounted and given to the camera.
    EXPECT_TRUE(st().param_local_ok);
    EXPECT_TRUE(st().calib.mounted());
    EXPECT_EQ(st().calib.drv.freq, 24000000u);
    EXPECT_EQ(st().mod_freq, 24000000u);
    EXPECT_TRUE(st().pix_calib_en);
    EXPECT_EQ(cam_u32(QVORO_PARAM_MOD_FREQ), 24000000u);
    EXPECT_EQ(cam_u32(QVORO_PARAM_DEV_MODE) & 0xFF, 0u);
    EXPECT_FALSE(qvoro_cap_is_ongoing(&dev));

    // The planes follow the camera's pixel model: 300 mm apart, the first
    // at the 295 mm box length.
    EXPECT_NEAR(st().calib.step_um, 300000.0, 300.0);
    EXPECT_NEAR(st().calib.offset_mm, -2000 - (300 * 13.78 + 320 * 1.183) / 10, 2.0);

    // Another frequency remounts from the same file.
    qvoro_param_item_t f{QVORO_PARAM_MOD_FREQ, 4, {0x00, 0x1B, 0xB7, 0x00}}; // 12 MHz
    ASSERT_TRUE(qvoro_param_batch_set(&dev, &f, 1));
    EXPECT_EQ(st().calib.drv.freq, 12000000u);
    EXPECT_EQ(st().mod_freq, 12000000u);
    EXPECT_EQ(st().range_mm, 12491u);
}

TEST_F(CalibDownload, CurrentLocalFileIsKeptNewerCameraDataReplacesIt) {
    bus("12000000:ts=1700000000");
    open();
    close();
    const uint32_t before = captures();
    qvtest::LogCapture log;
    open();
    EXPECT_FALSE(log.contains("Try to load calib data from device"));
    EXPECT_EQ(captures(), before);
    EXPECT_EQ(st().calib.drv.freq, 12000000u);
    close();

    ASSERT_EQ(qvsim_set_calib(0, "24000000:ts=1800000000"), 0);
    log.clear();
    open();
    EXPECT_TRUE(log.contains("[epc_calib_save] local param (ts=1700000000) is not up-to-date (dev "
                             "ts=1800000000)\n"));
    EXPECT_EQ(st().calib.drv.freq, 24000000u);
    EXPECT_EQ(cam_u32(QVORO_PARAM_MOD_FREQ), 24000000u);
    qvoro_param_t p;
    ASSERT_EQ(qvoro_param_open_file(&p, param_file().c_str()), 1);
    EXPECT_EQ(p.header[1] | p.header[2] << 8 | p.header[3] << 16 | uint32_t(p.header[4]) << 24,
              1800000000u);
    qvoro_param_close(&p);
}

// A failed download never brings back a local file just judged out of date;
// a verified local file stands when the camera's time stamp is unreadable.
TEST_F(CalibDownload, FallbackAfterAFailedDownload) {
    bus("12000000:ts=1700000000");
    open();
    close();

    ASSERT_EQ(qvsim_set_calib(0, "24000000:ts=1800000000:damaged"), 0);
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("[epc_calib_save] local param (ts=1700000000) is not up-to-date (dev "
                             "ts=1800000000)\n"));
    EXPECT_TRUE(log.contains("[epc_calib_save] Load calibration data from device failed\n"));
    EXPECT_FALSE(st().calib.mounted());
    EXPECT_FALSE(st().pix_calib_en);
    EXPECT_EQ(st().mod_freq, 12000000u);
    EXPECT_EQ(st().calib.scale_um, 1000);
    EXPECT_EQ(st().calib.offset_mm, -2000);
    close();

    ASSERT_EQ(qvsim_set_calib(0, "24000000:ts=1800000000:noinfo"), 0);
    log.clear();
    open();
    EXPECT_TRUE(log.contains("[epc_calib_save]  get PARAM_INFO_CALIB failed!\n"));
    EXPECT_TRUE(log.contains("[epc_calib_save] Load calibration data from device failed\n"));
    EXPECT_TRUE(st().calib.mounted());
    EXPECT_TRUE(st().pix_calib_en);
    EXPECT_EQ(st().calib.drv.freq, 12000000u);
    EXPECT_EQ(st().mod_freq, 12000000u);
}

// Under a long prefix the names the library builds would not fit their
// buffers; cut, they name other files. Nothing is opened, written or removed
// under a cut name: the operations fail with a line saying why.
TEST_F(CalibDownload, NamesThatWouldBeCutAreNeverUsed) {
    bus("12000000");
    for (const size_t len : {size_t(60), size_t(245), size_t(252), size_t(255)}) {
        SCOPED_TRACE(len);
        // A prefix of exactly `len` characters: a folder under the scratch
        // folder, in parts of at most 200 characters.
        std::string prefix = dir.path().string() + "/";
        while (prefix.size() < len) {
            const size_t part = std::min<size_t>(200, len - prefix.size() - 1);
            prefix += std::string(part ? part : 1, 'p') + "/";
        }
        prefix.resize(len);
        prefix.back() = '/';
        ASSERT_EQ(prefix.size(), len);
        qvoro_path_cfg(prefix.c_str());
        ASSERT_TRUE(fs::is_directory(prefix));

        // Files at the names the work files and the calibration file would
        // be cut to.
        std::vector<std::string> victims;
        for (const char *name : {"calibration.bin", "tmp.zip", "qvoro_param_"}) {
            const std::string whole = prefix + name;
            for (const size_t cut : {size_t(63), size_t(255)})
                if (whole.size() > cut && cut > prefix.size())
                    victims.push_back(whole.substr(0, cut));
        }
        for (const auto &v : victims)
            std::ofstream(v) << "keep";

        qvtest::LogCapture log;
        open();
        EXPECT_TRUE(log.contains("[epc_calib_save] param name too long for 64 bytes under prefix " +
                                 prefix + "\n"));
        EXPECT_TRUE(log.contains("[epc_calib_save] cannot get param name!\n"));
        EXPECT_FALSE(st().calib.mounted());
        EXPECT_EQ(st().mod_freq, 12000000u);
        EXPECT_EQ(st().range_mm, 12491u);

        // The download itself: the pack's work file does not fit either
        // (245 and up), or the calibration file name is whole (60) and the
        // download works.
        const bool fits = len + sizeof "calibration.bin" - 1 < 256;
        log.clear();
        EXPECT_EQ(qvoro_param_load_from_dev(&dev), fits);
        if (!fits) {
            EXPECT_TRUE(log.contains("[qvoro_param_load_from_dev] calibration.bin: name too long "
                                     "under prefix " +
                                     prefix + "\n"));
        }
        for (const auto &v : victims)
            EXPECT_EQ(qvtest::read_file(v), "keep") << v;
        close();
    }
}

TEST_F(CalibDownload, ZippedPackIsExtracted) {
    bus("12000000:zip");
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("[qvoro_param_load_from_dev] unzip "));
    EXPECT_TRUE(log.contains("[_on_zip_extract_to_folder_entry] Extracted: " + param_file()));
    expect_only_param_file();
    EXPECT_TRUE(st().calib.mounted());
    EXPECT_EQ(st().mod_freq, 12000000u);
}

TEST_F(CalibDownload, NoCalibrationLeavesDefaults) {
    bus("off");
    qvtest::LogCapture log;
    open();
    EXPECT_TRUE(log.contains("[epc_calib_save] Load calibration data from device failed\n"));
    EXPECT_FALSE(st().calib.mounted());
    EXPECT_EQ(st().mod_freq, 12000000u);
    EXPECT_EQ(st().calib.scale_um, 1000);
    EXPECT_EQ(st().calib.offset_mm, -2000);
    EXPECT_EQ(cam_u32(QVORO_PARAM_DEV_MODE) & 0xFF, 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Direct call: nothing installed, false.
    EXPECT_FALSE(qvoro_param_load_from_dev(&dev));
    EXPECT_FALSE(qvoro_param_load_from_dev(nullptr));
}

TEST_F(CalibDownload, RefusedUploadModeFailsAtOnce) {
    bus("12000000");
    open();
    fs::remove(param_file());
    ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_FAIL, 1, "no upload"), 0);
    qvtest::LogCapture log;
    EXPECT_FALSE(qvoro_param_load_from_dev(&dev));
    EXPECT_TRUE(log.contains("[qvoro_param_load_from_dev]  set mode to DATA_UP failed!\n"));
    EXPECT_FALSE(fs::exists(param_file()));
    // The next attempt works and installs the file.
    EXPECT_TRUE(qvoro_param_load_from_dev(&dev));
    expect_only_param_file();
}

TEST_F(CalibDownload, TwoCamerasKeepTheirOwnCalibration) {
    char err[256] = {};
    ASSERT_EQ(qvsim_configure("--cameras 2 --pace off --model E2,E3 --calib 12000000,24000000", err,
                              sizeof err),
              0)
        << err;
    qvoro_dev_t list[2];
    ASSERT_EQ(qvoro_dev_list(list, 2), 2);
    ASSERT_EQ(qvoro_dev_open(&list[0]), &list[0]);
    ASSERT_EQ(qvoro_dev_open(&list[1]), &list[1]);
    const qv::epc::State &a = *qv::epc::state(qv::dev::of(&list[0])->drv);
    const qv::epc::State &b = *qv::epc::state(qv::dev::of(&list[1])->drv);
    EXPECT_NE(&a, &b);
    EXPECT_EQ(a.calib.drv.freq, 12000000u);
    EXPECT_EQ(b.calib.drv.freq, 24000000u);
    EXPECT_FALSE(a.bfps_en);
    EXPECT_TRUE(b.bfps_en);
    EXPECT_STRNE(a.param_name, b.param_name);
    qvoro_dev_close(&list[0]);
    EXPECT_EQ(b.calib.drv.freq, 24000000u);
    EXPECT_TRUE(b.calib.mounted());
    qvoro_dev_close(&list[1]);
}

TEST_F(CalibDownload, AHostFallingBehindTheUploadLosesNoPartOfThePack) {
    // The download's thread stalls at every frame it asks for while the
    // camera streams at 120 frames/s: it gets several frames ahead, and a
    // ready list shorter than the pack would drop some and leave a hole.
    EpcEmuTest::bus("--model E2 --fps 120 --calib 24000000+12000000");
    static const std::thread::id downloader = std::this_thread::get_id();
    qv::set_log_hook(
        [](void *, uint32_t, const char *line) {
            if (std::this_thread::get_id() == downloader &&
                std::strstr(line, "[_qvoro_cap_get_frames] frame_num"))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        },
        nullptr);
    open();
    qv::set_log_hook(nullptr, nullptr);
    EXPECT_TRUE(st().calib.mounted());
    qvoro_param_t p;
    ASSERT_EQ(qvoro_param_open_file(&p, param_file().c_str()), 1);
    qvoro_param_close(&p);
    qvoro_cap_cfg_t cfg{};
    ASSERT_TRUE(qvoro_cap_config_get(&dev, &cfg));
    EXPECT_EQ(cfg.frame_buffer, 4u); // as the download leaves it
}
