// Driver lookup by model code, the operation tables, family lens defaults
// and the TI driver.
#include "drivers/drivers.h"
#include "qvoro.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The record starts zeroed and the copy stops one byte short of the field, so product stays
// null-terminated even if the text is cut. The zeroes also matter to the lookup test, which
// expects SW, BT and HW to print as 0 in the log line.
qvoro_dev_t with_product(const char *product) {
    qvoro_dev_t dev{};
    strncpy(dev.product, product, sizeof dev.product - 1);
    return dev;
}

} // namespace

// The first and last tokens are free: "X-E2-Y" finds the same family as "QV-E3-A". What counts is
// a known code between two dashes, so "QV-E2" fails although its code is known, and "QV-E22-A"
// fails although it starts with one.
TEST(DriverFind, ModelCodeIsTheMiddleToken) {
    struct Case {
        const char *product;
        const char *model; // nullptr: no driver
        const char *name;
    } cases[] = {
        {"QV-T0-100", "T0", "TI OP8241 chip driver"},
        {"X-E2-Y", "E2", "EPC chip driver"},
        {"QV-E3-A", "E3", "EPC chip driver"},
        {"QV-S1-A", "S1", "SONY chip driver"},
        {"QV-E4-A", "E4", "EPC chip driver"},
        {"QV-X9-A", nullptr, nullptr},
        {"QV-E2", nullptr, nullptr},    // two tokens
        {"QVE2A", nullptr, nullptr},    // no dashes
        {"QV-E22-A", nullptr, nullptr}, // exact match only
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        qvoro_dev_t dev = with_product(c.product);
        // Declared inside the loop, so each product is matched against a capture of its own.
        qvtest::LogCapture log;
        qvoro_drv_t *row = qvoro_drv_find(&dev);
        // Refused products end here, before the checks that dereference the row.
        if (!c.model) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->model, c.model);
        EXPECT_STREQ(row->name, c.name);
        EXPECT_EQ(row->dev, nullptr); // lookup binds nothing
        EXPECT_TRUE(log.contains(std::string("[qvoro_drv_find]  find driver: ") + c.name +
                                 " (device=" + c.product + " [SW=0,BT=0,HW=0])\n"));
    }
    // A null device is answered with a null row.
    EXPECT_EQ(qvoro_drv_find(nullptr), nullptr);
}

// Compares table addresses, not contents: E1 and E4 must point at the very same table, while S1
// has another.
TEST(DriverFind, RowsOfOneFamilyShareTheirOperations) {
    qvoro_dev_t e1 = with_product("a-E1-b"), e4 = with_product("a-E4-b"),
                s1 = with_product("a-S1-b");
    EXPECT_EQ(qvoro_drv_find(&e1)->ops, qvoro_drv_find(&e4)->ops);
    EXPECT_NE(qvoro_drv_find(&e1)->ops, qvoro_drv_find(&s1)->ops);
}

namespace {

// The names of a table's empty slots, in slot order.
std::vector<std::string> empty_slots(const qvoro_drv_ops_t &ops) {
    // Ties the list below to the table's size. A new slot breaks the build until the 17 is raised,
    // and a line for it must be added in slot order at the same time, since the assertion counts
    // the table's pointers and not the lines.
    static_assert(sizeof(qvoro_drv_ops_t) == 17 * sizeof(void (*)()), "a slot is missing below");
    std::vector<std::string> out;
// The argument serves twice, as the member to test and, through #name, as the text to report, so
// the two cannot drift apart.
#define QVTEST_SLOT(name)                                                                          \
    if (!ops.name)                                                                                 \
        out.push_back(#name);
    QVTEST_SLOT(init)
    QVTEST_SLOT(uninit)
    QVTEST_SLOT(frame_get_info)
    QVTEST_SLOT(frame_decode)
    QVTEST_SLOT(need_data)
    QVTEST_SLOT(frame_raw_proc)
    QVTEST_SLOT(lens_param_get)
    QVTEST_SLOT(reserved1)
    QVTEST_SLOT(on_update_intg_time)
    QVTEST_SLOT(on_update_mode)
    QVTEST_SLOT(event_freq_change)
    QVTEST_SLOT(on_update_raw_div)
    QVTEST_SLOT(reserved2)
    QVTEST_SLOT(calib_save)
    QVTEST_SLOT(reserved3)
    QVTEST_SLOT(filter_enable)
    QVTEST_SLOT(filter_disable)
#undef QVTEST_SLOT
    return out;
}

// The product must have a driver, because the lookup result is dereferenced at once. The reference
// is to the table the row points at, not to the local dev, so it may outlive this call.
const qvoro_drv_ops_t &ops_of(const char *product) {
    qvoro_dev_t dev = with_product(product);
    return *qvoro_drv_find(&dev)->ops;
}

} // namespace

// A slot left out of a table by mistake would silently switch a feature off.
TEST(DriverTables, EmptySlotsAreExactlyTheFamilysOwn) {
    EXPECT_EQ(empty_slots(qv::epc::drv_ops), std::vector<std::string>{});
    EXPECT_EQ(empty_slots(ops_of("QV-E1-A")), std::vector<std::string>{});
    EXPECT_EQ(empty_slots(ops_of("QV-S1-A")), std::vector<std::string>{});
    // The comparison is ordered, so the expected names follow the slot order in empty_slots. The
    // eight slots not named here have to be filled, stubs included.
    EXPECT_EQ(empty_slots(ops_of("QV-T0-A")),
              (std::vector<std::string>{"need_data", "frame_raw_proc", "lens_param_get",
                                        "on_update_intg_time", "on_update_mode",
                                        "event_freq_change", "on_update_raw_div", "filter_enable",
                                        "filter_disable"}));
}

// Scaling multiplies cx and fx by the width ratio, cy and fy by the height ratio. From 320x240 to
// 160x120 both are one half, so cx goes from 157.262 to 78.631.
TEST(LensDefaults, ScaledToTheFrameSize) {
    qvoro_lens_param_t epc = qv::lens_default(qv::LensFamily::Epc);
    qvoro_lens_param_t imx = qv::lens_default(qv::LensFamily::Imx);
    EXPECT_EQ(epc.img_w, 320);
    EXPECT_EQ(imx.img_w, 640);
    EXPECT_EQ(imx.img_h, 480);
    // The EPC optics scaled to the larger sensor: the principal point stays
    // at the image centre.
    EXPECT_DOUBLE_EQ(imx.cx, 2 * 157.262);
    EXPECT_DOUBLE_EQ(imx.fy, 2 * 204.817);
    EXPECT_DOUBLE_EQ(imx.dcoeff[4], -0.0133954);

    qvoro_lens_param_t out{};
    ASSERT_TRUE(qv::lens_param_scale(epc, &out, 160, 120, "lens_test"));
    EXPECT_DOUBLE_EQ(out.cx, 157.262 / 2);
    EXPECT_DOUBLE_EQ(out.cy, 122.083 / 2);
    EXPECT_DOUBLE_EQ(out.fx, 210.783 / 2);
    EXPECT_DOUBLE_EQ(out.fy, 204.817 / 2);
    // The distortion coefficients do not depend on the pixel count and pass through unscaled.
    EXPECT_DOUBLE_EQ(out.dcoeff[0], -0.378924);
    EXPECT_EQ(out.img_w, 160);
    EXPECT_EQ(out.img_h, 120);

    // Halving the 640x480 record leads back to the 320x240 figures.
    ASSERT_TRUE(qv::lens_param_scale(imx, &out, 320, 240, "lens_test"));
    EXPECT_DOUBLE_EQ(out.cx, 157.262);
    // Axes scale independently.
    ASSERT_TRUE(qv::lens_param_scale(imx, &out, 640, 240, "lens_test"));
    // Width ratio 640/640 keeps cx at 314.524, while height ratio 240/480 halves cy to 122.083.
    EXPECT_DOUBLE_EQ(out.cx, 2 * 157.262);
    EXPECT_DOUBLE_EQ(out.cy, 122.083);
}

TEST(LensDefaults, MismatchedOrEmptyFramesWriteNothing) {
    qvoro_lens_param_t epc = qv::lens_default(qv::LensFamily::Epc);
    qvoro_lens_param_t out{};
    // A marker no scaling here would produce; it is checked after all three refused calls to show
    // that none of them wrote to out.
    out.cx = -1;
    {
        qvtest::LogCapture log;
        EXPECT_FALSE(qv::lens_param_scale(epc, &out, 300, 240, "lens_test"));
        EXPECT_EQ(log.count(QV_LOG_WRN, "lens param not match the frame size: lens: 320x240, "
                                        "frame: 300x240\n"),
                  1u);
    }
    // Zero and negative sizes are refused without a warning, unlike the mismatch above. The inner
    // block has ended the first capture, so its warning is not in this one.
    qvtest::LogCapture log;
    EXPECT_FALSE(qv::lens_param_scale(epc, &out, 0, 240, "lens_test"));
    EXPECT_FALSE(qv::lens_param_scale(epc, &out, 320, -1, "lens_test"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(out.cx, -1);
}

// The default records are shared by the whole program, so the saved one has to be put back or the
// other lens tests would read cx 1.5. The checks in between are EXPECT, which lets the restore run
// even when one fails.
TEST(LensDefaults, ReplacedRecordIsWhatFollowsUse) {
    qvoro_lens_param_t saved = qv::lens_default(qv::LensFamily::Epc);
    qvoro_lens_param_t mine = saved;
    mine.cx = 1.5;
    qv::lens_default_set(qv::LensFamily::Epc, mine);
    EXPECT_DOUBLE_EQ(qv::lens_default(qv::LensFamily::Epc).cx, 1.5);
    EXPECT_DOUBLE_EQ(qv::lens_default(qv::LensFamily::Imx).cx, 2 * 157.262);
    qv::lens_default_set(qv::LensFamily::Epc, saved);
}

namespace {

// One TI pixel word: amplitude in the low half, phase in the high half,
// upper nibbles of each half set to noise the driver must ignore.
void put_pixel(std::vector<uint8_t> &raw, uint16_t amp, uint16_t phase) {
    // Both values must fit in 12 bits, or they would merge with the noise. Amplitude 7 and phase
    // 2048 become 0xF007 and 0xA800, stored low byte first as 07 F0 00 A8.
    uint16_t lo = static_cast<uint16_t>(amp | 0xF000), hi = static_cast<uint16_t>(phase | 0xA000);
    raw.push_back(static_cast<uint8_t>(lo));
    raw.push_back(static_cast<uint8_t>(lo >> 8));
    raw.push_back(static_cast<uint8_t>(hi));
    raw.push_back(static_cast<uint8_t>(hi >> 8));
}

struct TiFixture : ::testing::Test {
    qvoro_drv_t drv{};
    const qvoro_drv_ops_t *ops = nullptr;
    void SetUp() override {
        qvoro_dev_t dev = with_product("QV-T0-1");
        // Works on a copy of the row, so the device that init binds stays out of the row the
        // lookup returned.
        drv = *qvoro_drv_find(&dev);
        ops = drv.ops;
    }
};

} // namespace

TEST_F(TiFixture, DecodesMillimetresAndAmplitudeAsSixteenBitValues) {
    std::vector<uint8_t> raw;
    // phase -> truncated phase / 4096 * 3122.838020324707 mm
    const uint16_t phases[] = {0, 1, 2048, 4095, 1311};
    // The fraction is cut off, not rounded: 1311 / 4096 * 3122.838 is 999.52 and yields 999, and
    // phase 1 is 0.76 mm and yields 0.
    const uint16_t expect_mm[] = {0, 0, 1561, 3122, 999};
    const uint16_t amps[] = {0, 4095, 7, 100, 2048};
    for (int i = 0; i < 5; ++i)
        put_pixel(raw, amps[i], phases[i]);

    uint16_t out[5] = {};
    // The result is a byte count: five 16-bit values make 10. This decoder is called without a
    // frame record.
    ASSERT_EQ(ops->frame_decode(&drv, out, sizeof out, QVORO_DRV_OUT_DIST, raw.data(),
                                static_cast<uint32_t>(raw.size()), nullptr),
              10);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[i], expect_mm[i]) << i;
    ASSERT_EQ(ops->frame_decode(&drv, out, sizeof out, QVORO_DRV_OUT_GRAY, raw.data(),
                                static_cast<uint32_t>(raw.size()), nullptr),
              10);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out[i], amps[i]) << i;
}

TEST_F(TiFixture, DecodeStopsAtTheShorterBufferAndRefusesOtherKinds) {
    std::vector<uint8_t> raw;
    for (int i = 0; i < 4; ++i)
        put_pixel(raw, static_cast<uint16_t>(i + 1), 0);
    uint16_t out[4] = {9, 9, 9, 9};
    // Room for two values only.
    EXPECT_EQ(ops->frame_decode(&drv, out, 4, QVORO_DRV_OUT_GRAY, raw.data(), 16, nullptr), 4);
    // The third value keeps its 9, as four bytes of room end the output after two.
    EXPECT_EQ(out[2], 9);
    // A trailing partial word is not read.
    EXPECT_EQ(ops->frame_decode(&drv, out, sizeof out, QVORO_DRV_OUT_GRAY, raw.data(), 7, nullptr),
              2);
    // A kind that is neither distance nor gray returns -1.
    EXPECT_EQ(ops->frame_decode(&drv, out, sizeof out, 3, raw.data(), 16, nullptr), -1);
}

TEST_F(TiFixture, StubSlotsAndFrameInformation) {
    qvoro_dev_t dev{};
    ASSERT_TRUE(ops->init(&drv, &dev));
    EXPECT_EQ(drv.dev, &dev);
    EXPECT_EQ(drv.priv, nullptr);
    EXPECT_EQ(ops->calib_save(&drv, 0, 0, 2), 0);
    // The second call tells the arguments apart: the result follows the -3, not the 5 or the 2.
    EXPECT_EQ(ops->calib_save(&drv, 5, -3, 2), -3);
    EXPECT_EQ(ops->reserved1(&drv), 0);
    EXPECT_EQ(ops->reserved2(&drv, 4, 11), 11);
    EXPECT_EQ(ops->reserved3(&drv), 1);
    EXPECT_EQ(ops->event_freq_change, nullptr);
    EXPECT_EQ(ops->on_update_raw_div, nullptr);
    EXPECT_EQ(ops->lens_param_get, nullptr);
    EXPECT_EQ(ops->filter_enable, nullptr);

    // The size agrees with the geometry expected below: 320 * 240 pixels of 4 bytes are 307200.
    qv_stream_finfo_t s{307200, 0x1234, 0x0105, 1, 2, 3};
    qvoro_frame_info_t info{};
    // Set beforehand to show that the call fills in its own fields without clearing the rest of
    // the record.
    info.temp_cb = 250;
    info.timestamp = 77;
    ASSERT_TRUE(ops->frame_get_info(&drv, &info, &s));
    EXPECT_EQ(info.frame_size, 307200u);
    EXPECT_EQ(info.frame_idx, 0x1234);
    EXPECT_EQ(info.frame_format, 0x0105);
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.bpp, 4);
    EXPECT_EQ(info.temp_cb, 250); // left as it was
    EXPECT_EQ(info.timestamp, 77u);
}
