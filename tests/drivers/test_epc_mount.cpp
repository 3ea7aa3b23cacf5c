// Mounting DRNU calibration blocks: frequency selection, repairs,
// normalisation, the per-pixel fits and every road to the defaults.
#include "devdata/calib_file.h"
#include "drivers/epc/epc.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>

namespace {

using qv::epc::State;
using qvtest::CalBlock;

// Builds small calibration files, mounts them through calc_mount_calib on a bare driver record and
// checks what ends up in the State and in the captured log. The path is the same in most tests: a
// CalBlock is filled in, qvtest::calib_file turns it into bytes, write_file stores them, and a
// Mounter pointed at that path mounts them. A LogCapture has to exist before the mount whose lines
// are to be checked. Planes are synthesised from simple formulas, so the expected slopes, means
// and offsets can be worked out by hand. Mounting returns 1 on success and -1 when the State falls
// back to its defaults.
constexpr uint32_t k12M = 12000000, k24M = 24000000;

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on disk before a Mounter opens the path. Opening truncates, which lets the case
    // loops reuse one path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Planes whose every pixel lies on one line: base + slope * plane index,
// plus a per-pixel offset so the planes are not flat.
CalBlock linear_block(uint32_t freq, int planes, uint16_t base, uint16_t slope) {
    CalBlock b;
    b.freq = freq;
    b.num_dist = int8_t(planes);
    // The i % 7 offset is the same in each plane, so it moves a pixel's intercept but not its
    // slope. With base 1000 and slope 2000, pixel 8 in plane 2 holds 1000 + 1 + 4000 = 5001.
    b.payload = qvtest::drnu_planes(planes, 300000, [&](int k, size_t i) {
        return uint16_t(base + (i % 7) + slope * k);
    });
    return b;
}

// A driver record with its own state, mounting from `path`.
struct Mounter {
    qvoro_drv_t drv{"EPC chip driver", "E2", &qv::epc::drv_ops, nullptr, nullptr};
    // The State lives on the heap and is owned here; drv.priv is a bare pointer to it, so the
    // driver record must not be used after the Mounter is gone.
    std::unique_ptr<State> st = std::make_unique<State>();
    explicit Mounter(const std::string &path, uint32_t freq) {
        drv.priv = st.get();
        snprintf(st->param_name, sizeof st->param_name, "%s", path.c_str());
        // Without this flag the mount does not try to open the file and goes straight to the
        // defaults, as the end of UnusableDataFallsBackToDefaults shows.
        st->param_local_ok = true;
        st->mod_freq = freq;
    }
    // Takes the State's lock around the mount, since mounting replaces the planes that the
    // calibrated kernels read under the same lock.
    int32_t mount() {
        std::lock_guard<std::mutex> g(st->lock);
        return qv::epc::calc_mount_calib(&drv);
    }
};

// The members are initialised in the order they are declared, so dir must stay above path, which
// is built from it.
struct Fixture : ::testing::Test {
    qvtest::TempDir dir;
    std::string path = dir.file("c.bin");
};

using EpcMount = Fixture;

// State after a failed mount for the EPC family. The IMX family falls back to an offset of 0
// instead of -2000, so this helper does not fit it.
void expect_defaults(const State &st) {
    EXPECT_FALSE(st.calib.mounted());
    EXPECT_EQ(st.calib.scale_um, 1000);
    EXPECT_EQ(st.calib.offset_mm, -2000);
    EXPECT_EQ(st.calib.drv.freq, 0u);
}

} // namespace

TEST_F(EpcMount, FrequencySelection) {
    // The two blocks differ in plane count, 3 against 4, so num_dist reveals which block was taken
    // as well as the frequency does.
    write_file(path, qvtest::calib_file(150, 5, {linear_block(k12M, 3, 1000, 2000),
                                                 linear_block(k24M, 4, 900, 3000)}));
    struct Case {
        uint32_t mod_freq;
        int32_t result;
        uint32_t freq_after;
        int32_t num_dist;
    } cases[] = {
        {k24M, 1, k24M, 4},
        {k12M, 1, k12M, 3},
        {0, 1, k12M, 3}, // the first block, and the frequency becomes its own
        {36000000, -1, 36000000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mod_freq);
        Mounter m(path, c.mod_freq);
        qvtest::LogCapture log;
        EXPECT_EQ(m.mount(), c.result);
        EXPECT_EQ(m.st->mod_freq, c.freq_after);
        if (c.result < 0) {
            // 36 MHz matches neither block. The requested mod_freq stays as it was, while the
            // calibration's own frequency is cleared to 0.
            expect_defaults(*m.st);
            EXPECT_TRUE(log.contains("[epc_calc_mount_calib] No calib data : freq=36000000. Use "
                                     "default scale_um/offset_mm = 1000/-2000\n"));
            continue;
        }
        EXPECT_EQ(m.st->calib.drv.freq, c.freq_after);
        EXPECT_EQ(m.st->calib.num_dist, c.num_dist);
        EXPECT_EQ(m.st->calib.coef_cnt, c.num_dist);
        EXPECT_EQ(m.st->calib.step_um > 0, true);
    }
}

TEST_F(EpcMount, DerivedValuesFollowTheLineFits) {
    // 5 planes, every pixel's phase rises 2000 per plane from ~1000.
    CalBlock b = linear_block(k12M, 5, 1000, 2000);
    // The block gives the box length in centimetres: 29.5 becomes the 295 mm expected in
    // box_len_mm and in the offset below.
    b.box_len = 29.5f;
    write_file(path, qvtest::calib_file(150, 5, {b}));
    Mounter m(path, k12M);
    qvtest::LogCapture log;
    ASSERT_EQ(m.mount(), 1);
    const auto &c = m.st->calib;
    // Mean slope 2000, mean intercept 1000 + mean(i % 7).
    double mean_off = 0;
    for (size_t i = 0; i < qvtest::kPlaneSamples; ++i)
        mean_off += double(i % 7);
    // The plane's 76800 samples hold 10971 full runs of 0..6 and then 0, 1, 2, so the mean is
    // 230394 / 76800, just under 3.
    mean_off /= double(qvtest::kPlaneSamples);
    const double range = 149896220.0 / k12M; // metres per period, x1000 below
    // A phase of 32768 spans one period of about 12.491 m, so a slope of 2000 per plane is 2000 /
    // 32768 of that, about 762412 um.
    EXPECT_NEAR(c.step_um, 2000.0 * 1e6 * range / 32768, 2.0);
    // The offset is the box length less the distance of the mean intercept: 1003 phase units are
    // about 382.4 mm, and 295 - 382.4 gives about -87 mm.
    EXPECT_NEAR(c.offset_mm, 295.0 - 1000.0 * (1000 + mean_off) * range / 32768, 1.0);
    EXPECT_EQ(c.scale_um, 1000);
    EXPECT_EQ(c.coef_cnt, 5);
    // The means are truncated, not rounded: 1002.9999 is stored as 1002, and the last plane, 4 *
    // 2000 higher, as 9002.
    EXPECT_EQ(c.mean_first, uint16_t(1000 + mean_off));
    EXPECT_EQ(c.mean_last, uint16_t(9000 + mean_off));
    EXPECT_EQ(c.cal_cb, 420);
    EXPECT_EQ(c.cal_ib, 400);
    EXPECT_EQ(m.st->box_len_mm, 295u);
    EXPECT_EQ(m.st->range_mm, 12491u);
    // Integer division on the already truncated range: 295 * 32768 / 12491 = 773.88, kept as 773.
    EXPECT_EQ(m.st->box_len_ph, 295u * 32768 / 12491);
    // The planes were written with a step of 300000 um. The log names it as the original step,
    // while step_um holds the value derived from the slopes.
    EXPECT_TRUE(log.contains("[epc_calc_mount_calib] Re-calc DRNU step: orig step = 300.000\n"));
    EXPECT_FALSE(log.contains("pixels are NG"));
    EXPECT_TRUE(log.contains("[epc_calc_mount_calib] Calib data loaded [freq=12000000, DRNU_LUT "
                             "(coef_cnt=5)]: box_len: 29.5 cm, temp: cb=420, ib=400"));

    // Mounting the same frequency again changes nothing.
    log.clear();
    EXPECT_EQ(m.mount(), 1);
    EXPECT_TRUE(log.contains("[_cal_load_calib_data] Calib data already loaded: freq=12000000\n"));

    // Unmounting keeps the derived values.
    qv::epc::calc_unmount_calib(&m.drv);
    // c is a reference into the State, so it shows the effect of the unmount without being fetched
    // again.
    EXPECT_FALSE(c.mounted());
    EXPECT_EQ(c.scale_um, 1000);
    EXPECT_NE(c.step_um, 0u);
    EXPECT_TRUE(log.contains("[epc_calc_unmount_clib] Calib data unload [freq=12000000]\n"));
}

// The driver's lines carry the name of the operation that writes them.
TEST_F(EpcMount, LinesOnTheRoadToTheDefaultsAndOfTheLensCheckNameTheirOperation) {
    Mounter m(path, k12M); // no file: the defaults
    qvoro_lens_param_t lens{};
    struct Case {
        std::function<void()> run;
        const char *line;
    };
    // The first two cases run the same failing mount and look for different lines of it. The
    // unmount line reports freq=0 because nothing was mounted before either call.
    const Case cases[] = {
        {[&] { EXPECT_EQ(m.mount(), -1); }, "[epc_calc_unmount_clib] Calib data unload [freq=0]\n"},
        {[&] { EXPECT_EQ(m.mount(), -1); },
         "[epc_calc_mount_calib] No calib data : freq=12000000. Use default scale_um/offset_mm = "
         "1000/-2000\n"},
        {[&] { EXPECT_FALSE(m.drv.ops->lens_param_get(&m.drv, &lens, 300, 240)); },
         "[epc_lens_param_get] lens param not match the frame size: lens: 320x240, frame: "
         "300x240\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh capture per case keeps a line written by an earlier case from satisfying this
        // one.
        qvtest::LogCapture log;
        c.run();
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(EpcMount, RepairsAndNormalisation) {
    struct Case {
        const char *what;
        uint8_t version;
        uint32_t scale;
        int16_t cb, ib;
        uint16_t sample0, sample1; // plane 0, pixels 0 and 1, as stored
        uint16_t want0, want1;      // after mounting
        int16_t want_ib;
        const char *log_line; // expected; nullptr: none of the scale line
    } cases[] = {
        {"scale 0 means 30000", 150, 0, 420, 400, 30000, 15000, 32768, 16384, 400,
         "[epc_calc_mount_calib] scale 30000 -> 32768\n"},
        {"full scale untouched", 150, 32768, 420, 400, 1234, 4321, 1234, 4321, 400, nullptr},
        {"IB repaired from CB", 150, 32768, 420, 950, 1234, 4321, 1234, 4321, 320,
         "[epc_calc_mount_calib] wrong IB calib temp 950\n"},
        {"older files shift each row pair", 149, 32768, 420, 400, 1234, 4321, 1234, 1234, 400,
         "[epc_calc_mount_calib] Fix 1 pix calib issue of ref images: ver=149\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CalBlock b;
        // A stored scale of 0 is read as 30000 and the samples are stretched to 32768: 30000
        // becomes 32768 and 15000 becomes 16384. A stored 32768 leaves them as they are.
        b.scale = c.scale;
        b.temp_cb = c.cb;
        // An IB temperature of 950 is refused and replaced by a value derived from CB, here 320
        // for a CB of 420; 400 is accepted unchanged.
        b.temp_ib = c.ib;
        b.num_dist = 3;
        b.payload = qvtest::drnu_planes(3, 300000, [&](int k, size_t i) {
            // Pixels 0 and 1 carry the case's samples. They rise by 2000 per plane like the
            // others, so they too have a usable line fit.
            if (i == 0)
                return uint16_t(c.sample0 + 2000 * k);
            if (i == 1)
                return uint16_t(c.sample1 + 2000 * k);
            return uint16_t(1000 + 2000 * k + i % 5);
        });
        write_file(path, qvtest::calib_file(c.version, 5, {b}));
        Mounter m(path, k12M);
        qvtest::LogCapture log;
        ASSERT_EQ(m.mount(), 1);
        const uint16_t *p0 = m.st->calib.plane(0);
        EXPECT_EQ(p0[0], c.want0);
        // For version 149 pixel 1 takes the value of pixel 0, 1234 instead of 4321, because the
        // row pair moves one sample to the right.
        EXPECT_EQ(p0[1], c.want1);
        EXPECT_EQ(m.st->calib.cal_ib, c.want_ib);
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line));
        } else {
            EXPECT_FALSE(log.contains("] scale "));
        }
        if (c.version >= 150) {
            EXPECT_FALSE(log.contains("Fix 1 pix"));
        }
    }
}

TEST_F(EpcMount, OneSampleRepairMovesEveryRowPair) {
    CalBlock b;
    b.num_dist = 2;
    // A sample holds its position within its 640-sample row pair plus 1, so a shift shows directly
    // in the value. Planes differ by 1000 to give the fits a slope.
    b.payload = qvtest::drnu_planes(2, 300000, [](int k, size_t i) { return uint16_t(i % 640 + 1000 * k + 1); });
    write_file(path, qvtest::calib_file(120, 5, {b}));
    Mounter m(path, k12M);
    ASSERT_EQ(m.mount(), 1);
    for (int k = 0; k < 2; ++k) {
        const uint16_t *p = m.st->calib.plane(k);
        // Looks at the first, second and last row pair of a 76800-sample plane. The first sample
        // is duplicated, and the pair's end holds 639 where 640 was stored, so nothing spills into
        // the next pair.
        for (size_t start : {size_t(0), size_t(640), size_t(76800 - 640)}) {
            EXPECT_EQ(p[start], 1000 * k + 1);
            EXPECT_EQ(p[start + 1], 1000 * k + 1);
            EXPECT_EQ(p[start + 639], 1000 * k + 639); // last sample dropped
        }
    }
}

TEST_F(EpcMount, UnusableDataFallsBackToDefaults) {
    // The same value in each plane gives a slope of 0, from which no distance can be fitted.
    auto flat = [](int, size_t) { return uint16_t(5000); };
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> make;
        const char *log_line;
    } cases[] = {
        {"one plane",
         [] {
             // A line needs two points, so a single plane cannot be fitted.
             CalBlock b = linear_block(k12M, 1, 1000, 2000);
             return qvtest::calib_file(150, 1, {b});
         },
         "[epc_calc_mount_calib] wrong num_dist in calib data: 1\n"},
        {"every pixel flat",
         [&] {
             CalBlock b;
             b.num_dist = 3;
             b.payload = qvtest::drnu_planes(3, 300000, flat);
             return qvtest::calib_file(150, 1, {b});
         },
         "[epc_calc_mount_calib] All pixel calib data is wrong!\n"},
        {"block length below the driver header",
         [] {
             CalBlock b;
             b.payload.assign(64, 0);
             b.len_override = 20;
             return qvtest::calib_file(150, 1, {b});
         },
         "[_cal_load_calib_data] parse calib file failed: "},
        {"old block of another type",
         [] {
             // In a version 120 file a block of another type is reported as an error; the version
             // 150 case with type 2 further down merely finds no matching block.
             CalBlock b = linear_block(k12M, 2, 1000, 2000);
             b.type = 4;
             return qvtest::calib_file(120, 1, {b});
         },
         "[_cal_load_calib_data] wrong blk param type: 4 for (ver120)\n"},
        {"payload cut short",
         [] {
             // The block header still announces the full payload, so the read runs into the end of
             // the file.
             auto f = qvtest::calib_file(150, 1, {linear_block(k12M, 3, 1000, 2000)});
             f.erase(f.end() - 1000, f.end());
             return f;
         },
         "[_cal_load_calib_data] read drnu.payload failed: "},
        {"fewer planes than announced",
         [] {
             CalBlock b = linear_block(k12M, 2, 1000, 2000);
             // The count is raised after the payload was built: two planes of 153620 bytes make
             // 307240, and four would need 614480.
             b.num_dist = 4;
             return qvtest::calib_file(150, 1, {b});
         },
         "[epc_calc_mount_calib] unusable calib block: 320x240, 4 planes in 307240 bytes"},
        {"image larger than the planes",
         [] {
             CalBlock b = linear_block(k12M, 2, 1000, 2000);
             // The payload keeps planes of 320 x 240 samples, too small for the announced 640 x
             // 480 image.
             b.img_w = 640;
             b.img_h = 480;
             return qvtest::calib_file(150, 1, {b});
         },
         "[epc_calc_mount_calib] unusable calib block: 640x480"},
        {"header cut short", [] { return std::vector<uint8_t>(100, 0); },
         "[_cal_load_calib_data] read par_qv_hdr failed: "},
        {"no DRNU block",
         [] {
             CalBlock b = linear_block(k12M, 2, 1000, 2000);
             b.type = 2;
             return qvtest::calib_file(150, 1, {b});
         },
         "[epc_calc_mount_calib] No calib data : freq=12000000."},
    };
    // The return value and defaults are the same on each road; the log line is what tells the
    // causes apart.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, c.make());
        Mounter m(path, k12M);
        qvtest::LogCapture log;
        EXPECT_EQ(m.mount(), -1);
        expect_defaults(*m.st);
        EXPECT_TRUE(log.contains(c.log_line));
    }

    // No file, and a file the container did not accept, never get read.
    Mounter missing(dir.file("absent.bin"), k12M);
    qvtest::LogCapture log;
    EXPECT_EQ(missing.mount(), -1);
    EXPECT_TRUE(log.contains("[_cal_load_calib_data] open calib bin failed: "));
    // The file is absent here as well, so the missing open error shows that no attempt was made,
    // not that an attempt succeeded.
    missing.st->param_local_ok = false;
    log.clear();
    EXPECT_EQ(missing.mount(), -1);
    EXPECT_FALSE(log.contains("open calib bin failed"));
}

TEST_F(EpcMount, BadPixelsAreReported) {
    // Pixels 0..767 (1 %) are flat; the rest lie on lines.
    CalBlock b;
    b.num_dist = 4;
    b.payload = qvtest::drnu_planes(4, 300000, [](int k, size_t i) {
        return i < 768 ? uint16_t(7000) : uint16_t(1000 + 2000 * k + i % 3);
    });
    write_file(path, qvtest::calib_file(150, 1, {b}));
    Mounter m(path, k12M);
    qvtest::LogCapture log;
    // Some flat pixels do not spoil the mount: 768 of 76800 are reported and the rest are used. It
    // fails when no pixel is usable.
    ASSERT_EQ(m.mount(), 1);
    EXPECT_TRUE(log.contains(
        "[epc_calc_mount_calib] Calib data of 768 (1 %) pixels are NG [LSR: 76800 NG pixels]\n"));
}

TEST_F(EpcMount, ImxPlanesAndLines) {
    // 640 x 480 planes of 614420 bytes; pixels 0..3071 (1 %) are flat.
    CalBlock b;
    b.freq = 20000000;
    b.num_dist = 4;
    b.payload = qvtest::drnu_planes(
        4, 300000, [](int k, size_t i) { return i < 3072 ? uint16_t(7000) : uint16_t(1000 + 2000 * k + i % 3); },
        640 * 480);
    write_file(path, qvtest::calib_file(150, 1, {b}));
    // Family and plane size must be set before the mount: a plane is 640 * 480 * 2 + 20 = 614420
    // bytes here, and an EPC stride would look for the planes in the wrong places. The ops table
    // stays the EPC one, since mount() calls calc_mount_calib directly.
    auto imx = [&](uint32_t freq) {
        auto m = std::make_unique<Mounter>(path, freq);
        m->st->fam = &qv::epc::kImx;
        m->st->calib.plane_bytes = qv::epc::kImx.plane_bytes;
        return m;
    };
    auto m = imx(20000000);
    qvtest::LogCapture log;
    ASSERT_EQ(m->mount(), 1);
    EXPECT_EQ(log.count(QV_LOG_TRC, "[imx_calc_mount_calib] calib pix @ 0 is not good: r = "), 1u);
    EXPECT_EQ(log.count(QV_LOG_TRC, "[imx_calc_mount_calib] calib pix @ 3071 is not good: r = "), 1u);
    // One line per flat pixel; together with the checks for pixels 0 and 3071 the count pins the
    // reported range to exactly 0..3071.
    EXPECT_EQ(log.count("is not good"), 3072u);
    EXPECT_EQ(log.count(QV_LOG_WRN, "[imx_calc_mount_calib] Calib data of 3072 (1 %) pixels are NG\n"), 1u);
    EXPECT_EQ(log.count(QV_LOG_DBG, "[imx_calc_mount_calib] Calib data loaded [freq=20000000, DRNU_LUT]: box_len: "
                                    "29.5 cm, temp: cb=420, ib=400, step mm = "),
              1u);
    // Every sample of the last plane read at its place: the mean of the
    // last plane over all 307200 pixels.
    uint64_t sum = 0;
    for (size_t i = 0; i < 640 * 480; ++i)
        sum += i < 3072 ? 7000 : 7000 + i % 3;
    // The i % 3 part adds 0.99 on average, so the mean of 7000.99 is truncated to 7000.
    EXPECT_EQ(m->st->calib.mean_last, sum / (640 * 480));
    // The last sample of the last plane: 307199 % 3 is 2, so 7002 is expected. A wrong stride or
    // header size would read elsewhere.
    EXPECT_EQ(m->st->calib.plane(3)[640 * 480 - 1], 1000 + 6000 + (640 * 480 - 1) % 3);

    auto other = imx(24000000);
    log.clear();
    EXPECT_EQ(other->mount(), -1);
    // The IMX default offset is 0, where the EPC family uses -2000.
    EXPECT_EQ(other->st->calib.offset_mm, 0);
    EXPECT_TRUE(log.contains("[imx_calc_unmount_clib] Calib data unload [freq=0]\n"));
    EXPECT_TRUE(log.contains("[imx_calc_mount_calib] No calib data : freq=24000000. Use default "
                             "scale_um/offset_mm = 1000/0\n"));
}
