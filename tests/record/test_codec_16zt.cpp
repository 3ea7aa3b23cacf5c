// 16zT: exact blocks for the coding rules, exact round trips on many kinds
// of frame, and every refusal of both directions (which write nothing past
// the buffers they are given: the buffers here are exact-size vectors).
#include "record/codec_16zt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace qv::oni;

namespace {

std::vector<uint8_t> encode(const std::vector<uint16_t> &in, uint16_t m = 65535) {
    std::vector<uint8_t> out(zt_bound(in.size(), in.size()) + 16);
    size_t n = 0;
    EXPECT_EQ(zt_encode(in.data(), 2 * in.size(), out.data(), out.size(), &n, m), ZT_OK);
    out.resize(n);
    return out;
}

std::vector<uint16_t> decode(const std::vector<uint8_t> &block, size_t samples, int32_t *st) {
    std::vector<uint16_t> out(samples);
    size_t io = 2 * samples;
    // An exact-size copy: any over-read of the block is caught by ASan.
    std::vector<uint8_t> in(block);
    *st = zt_decode(in.data(), in.size(), out.data(), &io);
    out.resize(*st == ZT_OK ? io / 2 : samples);
    return out;
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

} // namespace

TEST(Codec16zT, BlocksFollowTheCodingRules) {
    struct Case {
        const char *what;
        std::vector<uint16_t> in;
        std::vector<uint8_t> block;
    };
    const std::vector<uint16_t> equal36(36, 500);
    // Indices 0..9 as values 0..9: table bytes of a block holding them all.
    std::vector<uint8_t> ten = bytes({10, 0});
    for (int v = 0; v < 10; ++v)
        ten.insert(ten.end(), {uint8_t(v), 0});
    ten.insert(ten.end(), {0, 0, 0x5F, 184, 0xFF, 199, 0x55, 0x55, 0x55});
    const Case cases[] = {
        {"one sample", {7}, bytes({1, 0, 7, 0, 0, 0})},
        // 35 repeats: 15 pairs make 0xEF, 2 pairs a run byte, the odd one 0x6D.
        {"all equal", equal36, bytes({1, 0, 0xF4, 1, 0, 0, 0xEF, 0xE2, 0x6D})},
        // Indices 0,1,2,1: d = -1, -1 (one byte 0x55), then +1 alone (0x7D).
        {"small steps", {10, 20, 30, 20}, bytes({3, 0, 10, 0, 20, 0, 30, 0, 0, 0, 0x55, 0x7D})},
        // 0 -> 7 (d = -7 => 185), 7 -> 0 (d = 7 => 199), each behind 0xFF.
        {"escapes", {0, 7, 0, 1, 2, 3, 4, 5, 6},
         bytes({8, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0, 0, 0xFF, 185, 0xFF, 199,
                0x55, 0x55, 0x55})},
        // A pending nibble is closed with 0x0F before an escape (0 1 9: d = -8).
        {"pending then escape", {0, 1, 9, 2, 3, 4, 5, 6, 7, 8}, ten},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(encode(c.in), c.block);
        int32_t st;
        EXPECT_EQ(decode(c.block, c.in.size(), &st), c.in);
        EXPECT_EQ(st, ZT_OK);
    }
}

TEST(Codec16zT, LargeStepsUseTheAbsoluteIndex) {
    std::vector<uint16_t> in;
    for (uint16_t v = 0; v < 200; ++v)
        in.push_back(v);
    in.push_back(0);   // d = 199: absolute index 0
    in.push_back(150); // d = -150: absolute index 150, big-endian
    const auto block = encode(in);
    // 199 steps of -1 leave a nibble pending, closed by 0x0F.
    const std::vector<uint8_t> tail = {0x5F, 0x00, 0x00, 0xFF, 0x00, 150};
    ASSERT_GE(block.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), block.end() - 6));
    int32_t st;
    EXPECT_EQ(decode(block, in.size(), &st), in);
}

TEST(Codec16zT, RoundTripsAreExact) {
    std::mt19937 rng(7);
    auto noise = [&](size_t n, uint32_t range) {
        std::vector<uint16_t> v(n);
        for (auto &s : v)
            s = static_cast<uint16_t>(rng() % range);
        return v;
    };
    auto ramp = [](size_t n, int step, int start) {
        std::vector<uint16_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint16_t>(start + step * int(i));
        return v;
    };
    // Runs of every length 1..40 with steps of every size between them.
    std::vector<uint16_t> runs;
    for (int len = 1; len <= 40; ++len)
        runs.insert(runs.end(), size_t(len), static_cast<uint16_t>((len * 37) % 300));
    // Every value once: the largest table, shuffled so steps are big.
    std::vector<uint16_t> full(32768);
    for (size_t i = 0; i < full.size(); ++i)
        full[i] = static_cast<uint16_t>(i * 2);
    std::shuffle(full.begin(), full.end(), rng);
    full.insert(full.end(), full.begin(), full.begin() + 1001); // and an odd tail of repeats

    const struct {
        const char *what;
        std::vector<uint16_t> in;
    } cases[] = {
        {"ramp up to a full table", ramp(32768, 1, 0)},
        {"ramp down", ramp(4097, -1, 4096)},
        {"ramp by 5", ramp(3001, 5, 100)},
        {"ramp by 9", ramp(3000, 9, 100)},
        {"constant even", std::vector<uint16_t>(76800, 1234)},
        {"constant odd", std::vector<uint16_t>(61, 0)},
        {"noise narrow", noise(76801, 13)},
        {"noise wide", noise(76800, 32000)},
        {"noise 32768 values", full},
        {"runs", runs},
        {"two samples", {65534, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto block = encode(c.in);
        int32_t st;
        EXPECT_EQ(decode(block, c.in.size(), &st), c.in);
        EXPECT_EQ(st, ZT_OK);
    }
}

TEST(Codec16zT, EncoderRefusalsWriteNothing) {
    std::vector<uint16_t> wide(40000);
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<uint16_t>(i);
    const std::vector<uint16_t> small = {1, 2, 3, 4000};
    const struct {
        const char *what;
        const std::vector<uint16_t> &in;
        uint16_t m;
        size_t cap;
        int32_t status;
    } cases[] = {
        {"sample at M", small, 4000, 64, ZT_SAMPLE_RANGE},
        {"M of 0", small, 0, 64, ZT_SAMPLE_RANGE},
        {"more than 32768 values", wide, 65535, 300000, ZT_TABLE_TOO_LARGE},
        {"output one byte short", small, 4001, encode(small, 4001).size() - 1, ZT_OUTPUT_FULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(c.cap, 0xAB);
        size_t n = 99;
        EXPECT_EQ(zt_encode(c.in.data(), 2 * c.in.size(), out.data(), out.size(), &n, c.m),
                  c.status);
        EXPECT_EQ(n, 99u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xAB; }));
    }
    // A block that only just fits is measured first, then written in full.
    const auto exact = encode(small, 4001);
    std::vector<uint8_t> out(exact.size());
    size_t n = 0;
    EXPECT_EQ(zt_encode(small.data(), 8, out.data(), out.size(), &n, 4001), ZT_OK);
    EXPECT_EQ(out, exact);

    uint8_t b[16];
    EXPECT_EQ(zt_encode(nullptr, 8, b, sizeof b, &n, 10), ZT_BAD_ARGS);
    EXPECT_EQ(zt_encode(small.data(), 1, b, sizeof b, &n, 10), ZT_BAD_ARGS);
    EXPECT_EQ(zt_encode(small.data(), 8, nullptr, sizeof b, &n, 10), ZT_BAD_ARGS);
}

TEST(Codec16zT, DecoderRefusesWhatLeavesItsBuffers) {
    const struct {
        const char *what;
        std::vector<uint8_t> block;
        size_t cap_samples;
        int32_t status;
    } cases[] = {
        {"under 2 bytes", bytes({1}), 4, ZT_BAD_ARGS},
        {"table past the block", bytes({3, 0, 1, 0, 2, 0}), 4, ZT_TRUNCATED},
        {"no first index", bytes({1, 0, 5, 0}), 4, ZT_TRUNCATED},
        {"first index outside the table", bytes({1, 0, 5, 0, 1, 0}), 4, ZT_BAD_INDEX},
        {"nibble step outside", bytes({2, 0, 5, 0, 6, 0, 1, 0, 0x5D}), 4, ZT_BAD_INDEX},
        {"second nibble outside", bytes({2, 0, 5, 0, 6, 0, 0, 0, 0x64}), 4, ZT_BAD_INDEX},
        {"nibble step below 0", bytes({2, 0, 5, 0, 6, 0, 0, 0, 0x7D}), 4, ZT_BAD_INDEX},
        {"escape step outside", bytes({2, 0, 5, 0, 6, 0, 0, 0, 0xFF, 150}), 4, ZT_BAD_INDEX},
        {"absolute index outside", bytes({2, 0, 5, 0, 6, 0, 0, 0, 0xFF, 0x7F, 0xFF}), 4,
         ZT_BAD_INDEX},
        {"escape at the end", bytes({2, 0, 5, 0, 6, 0, 0, 0, 0xFF}), 4, ZT_TRUNCATED},
        {"nibble escape at the end", bytes({2, 0, 5, 0, 6, 0, 0, 0, 0x6F}), 4, ZT_TRUNCATED},
        {"absolute index cut", bytes({2, 0, 5, 0, 6, 0, 0, 0, 0xFF, 0x00}), 4, ZT_TRUNCATED},
        {"run past capacity", bytes({1, 0, 5, 0, 0, 0, 0xE2}), 4, ZT_NO_ROOM},
        {"samples past capacity", bytes({1, 0, 5, 0, 0, 0, 0x66, 0x66}), 4, ZT_NO_ROOM},
        {"no room for the first", bytes({1, 0, 5, 0, 0, 0}), 0, ZT_NO_ROOM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> in(c.block);
        std::vector<uint16_t> out(std::max<size_t>(c.cap_samples, 1));
        size_t io = 2 * c.cap_samples + 1; // odd capacities round down
        EXPECT_EQ(zt_decode(in.data(), in.size(), out.data(), &io), c.status);
        EXPECT_EQ(io, 2 * c.cap_samples + 1);
    }
    // The same blocks decode when they stay inside: a run that just fits.
    std::vector<uint8_t> in = bytes({1, 0, 5, 0, 0, 0, 0xE2});
    std::vector<uint16_t> out(5);
    size_t io = 10;
    EXPECT_EQ(zt_decode(in.data(), in.size(), out.data(), &io), ZT_OK);
    EXPECT_EQ(io, 10u);
    EXPECT_EQ(out, std::vector<uint16_t>(5, 5));
}
