// The parser's calls around the feed: fetching (truncation, peeking, frame
// information), configuration, statistics, allocation failure, and the
// Fletcher-16 hash.
#include "stream_fixture.h"
#include "base/alloc.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace qvtest;

namespace {

using Parser = std::unique_ptr<qv_stream_t, decltype(&qv_stream_destroy)>;

// A parser holding the given frames ready, each `frlen` bytes.
Parser parser_with(std::vector<uint16_t> frames, uint32_t frlen) {
    // Created without a configuration, so the default maximum of ten ready frames applies; a
    // longer list would lose its oldest frames.
    Parser s(qv_stream_create(nullptr), &qv_stream_destroy);
    Stream st;
    for (uint16_t f : frames)
        st.add_frame(f, frlen);
    feed(s.get(), st.bytes, {st.bytes.size()});
    return s;
}

// Per-byte reference of the seeded Fletcher-16.
uint16_t fletcher_ref(const Bytes &b, uint16_t seed) {
    // The low byte of the seed is the running sum and the high byte the sum of sums. "abc" from
    // seed 0 takes s1 through 97, 195, 39 and s2 through 97, 37, 76, which gives 0x4C27. Empty
    // input hands the seed back.
    unsigned s1 = seed & 0xFF, s2 = seed >> 8;
    for (uint8_t x : b) {
        s1 = (s1 + x) % 255;
        s2 = (s2 + s1) % 255;
    }
    return static_cast<uint16_t>(s2 << 8 | s1);
}

} // namespace

TEST(StreamHash, Vectors) {
    struct {
        const char *text;
        uint16_t seed, want;
    } cases[] = {
        {"abc", 0, 0x4C27},      {"abcde", 0, 0xC8F0}, {"abcdef", 0, 0x2057},
        {"abcdefgh", 0, 0x0627}, {"", 0x1234, 0x1234},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qv_stream_hash16(c.text, static_cast<int32_t>(strlen(c.text)), c.seed), c.want) << c.text;
    // A negative length counts as no input: the seed comes back unchanged.
    EXPECT_EQ(qv_stream_hash16("abc", -5, 0xBEEF), 0xBEEF);
    // The seed continues a hash: in pieces or whole, the same.
    EXPECT_EQ(qv_stream_hash16("cde", 3, qv_stream_hash16("ab", 2, 0)), 0xC8F0);

    // Long inputs and full-scale seeds against the per-byte definition.
    Bytes big(300000);
    // Bytes from 0xF9 to 0xFF make the sums grow almost as fast as they can, which would show an
    // accumulator that overflows before it is reduced.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(0xFF - (i % 7));
    // 0xFFFF starts both sums at 255, which is congruent to zero but not yet reduced, so the
    // seed's own range is tried too.
    for (uint16_t seed : {0x0000, 0xFFFF, 0xFE01})
        EXPECT_EQ(qv_stream_hash16(big.data(), static_cast<int32_t>(big.size()), seed), fletcher_ref(big, seed));
}

TEST(StreamFetch, CopiesBackToBackAndTruncates) {
    Parser s = parser_with({0, 1}, 800);
    Bytes buf(1000, 0xEE);
    qv_stream_finfo_t info{};
    // Five are asked for and two are ready. The cut frame counts in the result like a whole one,
    // and info describes the first frame, not the last.
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), buf.data(), buf.size(), 5, &info, false), 2);
    EXPECT_EQ(info.fridx, 0);
    EXPECT_EQ(info.frlen, 800u);
    Bytes f0 = frame_data(0, 800), f1 = frame_data(1, 800);
    EXPECT_TRUE(std::equal(f0.begin(), f0.end(), buf.begin()));
    EXPECT_TRUE(std::equal(f1.begin(), f1.begin() + 200, buf.begin() + 800)) << "second frame cut to 200 bytes";
    qv_stream_state_t st{};
    // The cut frame has left the list as well, so its other 600 bytes cannot be fetched any more.
    EXPECT_EQ(qv_stream_get_state(s.get(), &st)->frames_ready, 0u);
}

TEST(StreamFetch, PeekLeavesFramesReady) {
    Parser s = parser_with({4, 5, 6}, 300);
    Bytes buf(600);
    qv_stream_finfo_t info{};
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), nullptr, 0, 10, &info, true), 3);
    EXPECT_EQ(info.fridx, 4) << "a peek without buffer still tells about the first frame";
    // The second peek starts at frame 4 again, which shows that the first one moved nothing; frame
    // 5 therefore lands at offset 300.
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), buf.data(), buf.size(), 2, nullptr, true), 2);
    Bytes f5 = frame_data(5, 300);
    EXPECT_TRUE(std::equal(f5.begin(), f5.end(), buf.begin() + 300));
    // Taking without a buffer removes the frames without copying.
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), nullptr, 0, 2, nullptr, false), 2);
    // A count of zero takes nothing even with room in the buffer: frame 6 is still there for the
    // next call.
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), buf.data(), buf.size(), 0, &info, false), 0);
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), buf.data(), buf.size(), 1, &info, false), 1);
    EXPECT_EQ(info.fridx, 6);
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), buf.data(), buf.size(), 1, &info, false), 0);
}

TEST(StreamApi, ConfigurationAndNullArguments) {
    Parser s(qv_stream_create(nullptr), &qv_stream_destroy);
    ASSERT_NE(s, nullptr);
    qv_stream_cfg_t cfg{};
    EXPECT_EQ(qv_stream_get_cfg(s.get(), &cfg)->max_frames, 10u);
    qv_stream_cfg_t four{4};
    qv_stream_set_cfg(s.get(), &four);
    EXPECT_EQ(qv_stream_get_cfg(s.get(), &cfg)->max_frames, 4u);
    qv_stream_state_t st;
    // Filled with a nonzero pattern so that the zeros checked below must have been written by the
    // call.
    memset(&st, 0xAA, sizeof st);
    qv_stream_get_state(s.get(), &st);
    EXPECT_EQ(st.rsv5 | st.rsv7 | st.frames_assembled | st.bytes_skipped, 0u);
    EXPECT_GT(st.reset_sec, 0u) << "creation stamps the reset time";

    uint8_t byte = 0;
    EXPECT_FALSE(qv_stream_feed_input(nullptr, &byte, 1));
    // The missing pointer is refused here because the length is positive.
    EXPECT_FALSE(qv_stream_feed_input(s.get(), nullptr, 100));
    EXPECT_FALSE(qv_stream_feed_input(s.get(), &byte, -1));
    EXPECT_EQ(qv_stream_fetch_frames(nullptr, &byte, 1, 1, nullptr, false), 0);
    EXPECT_EQ(qv_stream_get_state(nullptr, &st), nullptr);
    EXPECT_EQ(qv_stream_get_cfg(s.get(), nullptr), nullptr);
    // These calls return nothing to check; coming back from them without a crash is the test.
    qv_stream_set_cfg(s.get(), nullptr);
    qv_stream_reset(nullptr);
    qv_stream_destroy(nullptr);
}

// A frame node that cannot be allocated loses the rest of those bytes; the
// parser goes on with the next frame once memory is back.
TEST(StreamApi, AllocationFailure) {
    // Ends the forced failures however the test is left, so they do not reach later tests.
    // Declared first, it is destroyed last, after the parser.
    struct MemoryBack {
        ~MemoryBack() { qv::mem::fail_next(0); }
    } memory_back;

    LogCapture log;
    Stream st;
    st.add(st.multi(0, 1000, 3)).add_frame(3, 1000).add_frame(4, 1000);
    Parser s(qv_stream_create(nullptr), &qv_stream_destroy);
    // Frame 0 takes its node with its first byte; every node after it fails.
    const size_t frame0 = QV_STREAM_HDR_SIZE + 1, first = 2 * (QV_STREAM_HDR_SIZE) + 4000;
    feed(s.get(), st.bytes, {frame0});
    // Set after the first feed, so frame 0 already has its node and can still be completed from
    // the starved bytes. The count is far above what that feed uses up, so memory does not return
    // halfway.
    qv::mem::fail_next(1000);
    Bytes starved(st.bytes.begin() + frame0, st.bytes.begin() + first);
    feed(s.get(), starved, {starved.size()});
    // Two errors for three lost frames: when frame 1 gets no node the rest of its segment is
    // dropped, so frame 2 never asks for one.
    EXPECT_EQ(log.count(QV_LOG_ERR, "[_fr_node_add_data] malloc failed: 1036 bytes"), 2u)
        << "frames 1 and 3 found no memory";
    qv::mem::fail_next(0);
    // Starts on a segment boundary, so frame 4 arrives whole and shows that the parser recovered
    // without a reset.
    Bytes rest(st.bytes.begin() + first, st.bytes.end());
    feed(s.get(), rest, {rest.size()});
    std::vector<uint16_t> ready;
    for (const Fetched &f : fetch_all(s.get()))
        ready.push_back(f.info.fridx);
    EXPECT_EQ(ready, (std::vector<uint16_t>{0, 4}));
}
