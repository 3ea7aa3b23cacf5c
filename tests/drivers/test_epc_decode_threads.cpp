// Two application threads reading images of different frames from one
// driver at once, EPC or IMX: each gets exactly what it would get alone.
#include "drivers/epc_raw.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using qvtest::EpcRow;
using qvtest::frame_info;
using qvtest::RawFrame;

RawFrame frame(uint32_t seed) {
    RawFrame f(32, 16, 4);
    uint32_t x = seed;
    for (uint32_t i = 0; i < 32 * 16; ++i) {
        x = x * 1664525u + 1013904223u;
        f.pixel4(i, int(x >> 8) % 900 - 450, int(x >> 20) % 900 - 450);
    }
    return f;
}

void concurrent_reads(EpcRow &row) {
    const RawFrame frames[2] = {frame(1), frame(2)};
    const qvoro_frame_info_t infos[2] = {frame_info(frames[0], 2, 1), frame_info(frames[1], 2, 2)};
    std::vector<uint16_t> want[2][2];
    for (int t = 0; t < 2; ++t)
        for (int kind = 1; kind <= 2; ++kind) {
            want[t][kind - 1].resize(512);
            ASSERT_EQ(row.decode(want[t][kind - 1], kind, frames[t], infos[t]), 1024);
        }
    int wrong[2] = {0, 0};
    auto reader = [&](int t) {
        std::vector<uint16_t> out(512);
        for (int i = 0; i < 200; ++i)
            for (int kind = 1; kind <= 2; ++kind)
                if (row.decode(out, kind, frames[t], infos[t]) != 1024 || out != want[t][kind - 1])
                    ++wrong[t];
    };
    std::thread a(reader, 0), b(reader, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

} // namespace

TEST(EpcDecodeThreads, ConcurrentReadsOfOneDriver) {
    for (const qv::epc::Facts *fam : {&qv::epc::kEpc, &qv::epc::kImx}) {
        SCOPED_TRACE(fam->names.frame_decode);
        EpcRow row;
        row.st->fam = fam;
        row.st->minamp_en = true;
        row.st->minamp_mask_en = false; // a mask would carry state between the threads' frames
        // The IMX spatial chain (its own scratch images); the same bytes
        // read as IMX samples.
        row.st->spatial_en = fam->kind == qv::epc::Kind::Imx;
        concurrent_reads(row);
    }
}
