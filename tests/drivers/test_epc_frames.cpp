// EPC capture-path operations: frame information with temperature repair,
// format-11 rescaling and the E3 frame cache.
#include "drivers/epc/epc.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <vector>

namespace {

using qv::epc::State;

// The driver record keeps just a raw pointer to the state in priv, so both live together here and
// the state lasts as long as the record that refers to it.
struct Drv {
    qvoro_drv_t drv{"EPC chip driver", "E3", &qv::epc::drv_ops, nullptr, nullptr};
    std::unique_ptr<State> st = std::make_unique<State>();
    Drv() { drv.priv = st.get(); }
};

// CB goes into the low half of attr1 and IB into the high half. Each passes through uint16_t
// first, so a negative CB cannot sign-extend over IB: 400 and 950 pack to 0x03B60190.
qv_stream_finfo_t finfo(uint32_t len, uint16_t fmt, int16_t cb, int16_t ib, uint32_t attr0 = 0) {
    return {len, 7, fmt, attr0, uint32_t(uint16_t(cb)) | uint32_t(uint16_t(ib)) << 16, 0};
}

} // namespace

// The rows run in order on one State, because whether a warning appears depends on the row before:
// the second row repeats the first and stays silent. A bad IB is replaced by CB - 100 (400 gives
// 300, 1200 gives 1100), while a bad CB is reported but kept.
TEST(EpcFrameInfo, TemperaturesAreCheckedAndRepaired) {
    struct Case {
        int16_t cb, ib;
        int16_t want_cb, want_ib;
        const char *warning; // nullptr: none
    } cases[] = {
        {400, 950, 400, 300, "[epc_frame_get_info] wrong IB temp 950 detected"},
        {400, 950, 400, 300, nullptr}, // reported once
        {-100, 400, -100, 400, "[epc_frame_get_info] wrong CB temp -100 detected"},
        {100, 400, 100, 400, nullptr},
        {1200, 1000, 1200, 1100, "wrong IB temp 1000"},
        {1050, 800, 1050, 800, "[epc_frame_get_info] wrong CB temp 1050 detected"},
        {300, -301, 300, 200, "wrong IB temp -301"},
    };
    Drv d;
    d.st->temp_mon_en = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ib);
        qvtest::LogCapture log;
        qvoro_frame_info_t info;
        const qv_stream_finfo_t in = finfo(153600, 2, c.cb, c.ib);
        ASSERT_TRUE(d.drv.ops->frame_get_info(&d.drv, &info, &in));
        EXPECT_EQ(info.temp_cb, c.want_cb);
        EXPECT_EQ(info.temp_ib, c.want_ib);
        // The state must hold the repaired value too, since the distance formulas take their
        // temperature term from it and not from the frame information.
        EXPECT_EQ(d.st->temp_ib, c.want_ib);
        EXPECT_EQ(log.count(QV_LOG_WRN, "wrong "), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }
}

TEST(EpcFrameInfo, SizesFormatsAndTime) {
    Drv d;
    qvoro_frame_info_t info;
    qv_stream_finfo_t in = finfo(153600, 2, 300, 310);
    // 12:34:56 with sub-second count 5.
    in.attr2 = 12u | 34u << 5 | 56u << 11 | 5u << 17;
    ASSERT_TRUE(d.drv.ops->frame_get_info(&d.drv, &info, &in));
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(info.bpp, 2);
    EXPECT_EQ(info.frame_size, 153600u);
    EXPECT_EQ(info.frame_idx, 7);
    // The record carries a time of day but no date, so the exact check is on the remainder, 45296
    // seconds, and the full timestamp need just lie within two days of the host clock.
    EXPECT_EQ(info.timestamp % 86400, 12u * 3600 + 34 * 60 + 56);
    EXPECT_LT(std::abs(int64_t(info.timestamp) - int64_t(time(nullptr))), 2 * 86400);
    EXPECT_EQ(info.timestamp_frac, 5u * 64);

    qvtest::LogCapture log;
    in.frlen = 153601;
    EXPECT_FALSE(d.drv.ops->frame_get_info(&d.drv, &info, &in));
    EXPECT_TRUE(log.contains("[epc_frame_get_info] Wrong frame size153601,2\n"));

    // Calibration-data frames are taken at any size.
    in.frfmt = 0xAB;
    EXPECT_TRUE(d.drv.ops->frame_get_info(&d.drv, &info, &in));
    EXPECT_EQ(info.frame_size, 153601u);

    // Own size in attr0.
    in = finfo(160 * 120 * 4, 2, 300, 310, 160u | 120u << 16);
    // The low half of attr0 is the width and the high half the height; bpp follows from the
    // length, 76800 / (160 * 120) = 4.
    ASSERT_TRUE(d.drv.ops->frame_get_info(&d.drv, &info, &in));
    EXPECT_EQ(info.width, 160u);
    EXPECT_EQ(info.bpp, 4);

    // Formats from 256 on carry their words in the record.
    in = finfo(1000, 0x100, 300, 310, 0x12345678);
    in.attr2 = 0x00000A0B;
    ASSERT_TRUE(d.drv.ops->frame_get_info(&d.drv, &info, &in));
    EXPECT_EQ(info.width, 0x12345678u);
    EXPECT_EQ(info.height, in.attr1);
    EXPECT_EQ(info.bpp, 0x0B);
    EXPECT_EQ(info.rsv0, 0x0A);
    EXPECT_EQ(info.frame_format, 0x100);
    EXPECT_EQ(info.frame_size, 1000u);
}

// A new frame is blended into the previous one plane by plane. frame_raw_proc rewrites the buffer
// in place to the first step, then need_data returns 1 for each of the three remaining steps. The
// first frame has no predecessor, so it passes as it is and leaves nothing to fetch.
TEST(EpcFrameCache, ServesPlanesOfTheNewestFrameIntoThePrevious) {
    Drv d;
    d.st->bfps_en = true;
    constexpr uint32_t F = 16; // four planes of four bytes
    auto frame = [](uint8_t tag) { return std::vector<uint8_t>(F, tag); };
    auto planes = [](const std::vector<uint8_t> &f) {
        std::string s;
        for (uint32_t p = 0; p < 4; ++p)
            s += char('A' + f[p * 4] - 1);
        return s;
    };
    qvoro_frame_info_t info{};
    info.frame_size = F;
    info.frame_format = 2;
    std::vector<std::string> seen;
    std::vector<uint8_t> out(F);
    // Draining comes before each new frame, so B's steps BBAA, BBBA and BBBB are collected ahead
    // of C's first step CBBB.
    auto drain = [&] {
        while (d.drv.ops->need_data(&d.drv, out.data(), F, 1, &info) == 1)
            seen.push_back(planes(out));
    };
    for (uint8_t tag : {1, 2, 3}) {
        drain();
        std::vector<uint8_t> f = frame(tag);
        EXPECT_EQ(d.drv.ops->frame_raw_proc(&d.drv, f.data(), 1, &info), 0);
        seen.push_back(planes(f));
    }
    drain();
    const std::vector<std::string> want = {"AAAA", "BAAA", "BBAA", "BBBA", "BBBB",
                                           "CBBB", "CCBB", "CCCB", "CCCC"};
    EXPECT_EQ(seen, want);

    // Sport mode: frames pass unchanged.
    d.st->sport_en = true;
    std::vector<uint8_t> f = frame(9);
    EXPECT_EQ(d.drv.ops->frame_raw_proc(&d.drv, f.data(), 1, &info), 0);
    EXPECT_EQ(f, frame(9));
    EXPECT_EQ(d.drv.ops->need_data(&d.drv, out.data(), F, 1, &info), 0);
}

TEST(EpcFrameCache, FormatElevenIsRescaledAndKept) {
    Drv d;
    // Samples are little-endian, centred on 2048 and divided with truncation toward zero: (0 -
    // 2048) / 100 gives -20, not -21, and (2103 - 2048) / 100 gives 0.
    d.st->raw_div = 100;
    std::vector<uint8_t> f = {0x00, 0x08, 0xFF, 0x0F, 0x00, 0x00, 0x37, 0x08}; // 2048, 4095, 0, 2103
    qvoro_frame_info_t info{};
    info.frame_size = uint32_t(f.size());
    info.frame_format = 0x30B; // low byte 11
    EXPECT_EQ(d.drv.ops->frame_raw_proc(&d.drv, f.data(), 1, &info), int32_t(DRV_RET_CONSUMED));
    EXPECT_EQ(d.st->raw_buf, (std::vector<int16_t>{0, 20, -20, 0}));
    // With the division off the buffer keeps its four entries, but they become zero instead of
    // holding the undivided samples.
    d.st->raw_div_en = false;
    d.drv.ops->frame_raw_proc(&d.drv, f.data(), 1, &info);
    EXPECT_EQ(d.st->raw_buf, (std::vector<int16_t>{0, 0, 0, 0}));
    EXPECT_EQ(d.drv.ops->frame_raw_proc(&d.drv, f.data(), 2, &info), 0);
}
