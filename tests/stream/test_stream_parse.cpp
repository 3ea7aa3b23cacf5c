// Streams built in the test and fed in many chunkings: whatever the chunk
// boundaries, the same frames come out and the same frames are lost.
#include "stream_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace qvtest;

namespace {

using Parser = std::unique_ptr<qv_stream_t, decltype(&qv_stream_destroy)>;

Parser make_parser(uint32_t max_frames = 10) {
    qv_stream_cfg_t cfg{max_frames};
    return Parser(qv_stream_create(&cfg), &qv_stream_destroy);
}

struct Case {
    const char *name;
    Stream stream;
    std::vector<uint16_t> ready;      // frame indices fetched, in order
    uint32_t frlen;                   // of every ready frame
    uint32_t discarded = 0;
    uint32_t dropped = 0;
    uint32_t max_frames = 10;
    // Frame whose first segment each ready frame took its attributes from,
    // when not itself (frames sharing a segment).
    std::vector<uint16_t> attr_from = {};
};

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        Stream s;
        s.add_frame(0, 1000).add_frame(1, 1000).add_frame(2, 1000);
        out.push_back({"one frame per segment", s, {0, 1, 2}, 1000});
    }
    {
        Stream s;
        s.add_frame(4, 100000, {40000, 40000, 20000}).add_frame(5, 100000, {60000, 40000});
        out.push_back({"frame over several segments", s, {4, 5}, 100000});
    }
    {
        Stream s;
        s.add(s.multi(7, 500, 3)).add_frame(10, 500);
        out.push_back({"three frames per segment", s, {7, 8, 9, 10}, 500, 0, 0, 10, {7, 7, 7, 10}});
    }
    {
        // Frames of no whole number of words: summed words straddle frames,
        // and copies into the later frames start off the line.
        Stream s;
        s.add(s.multi(7, 1001, 3)).add_frame(10, 1001);
        out.push_back(
            {"odd-length frames share a segment", s, {7, 8, 9, 10}, 1001, 0, 0, 10, {7, 7, 7, 10}});
    }
    {
        // Index arithmetic wraps at 65536: frame and segment indices.
        Stream s;
        s.next_sidx = 65534;
        s.add(s.multi(65535, 300, 3)).add_frame(2, 300, {100, 100, 100});
        out.push_back(
            {"indices wrap around", s, {65535, 0, 1, 2}, 300, 0, 0, 10, {65535, 65535, 65535, 2}});
    }
    {
        // A continuation segment whose sidx jumps: the frame is discarded and
        // the rest of it is skipped up to the next frame start.
        Stream s;
        s.add_frame(0, 3000);
        auto f1 = s.frame(1, 3000, {1000, 1000, 1000});
        f1[1].sidx += 1;
        f1[2].sidx += 1;
        s.add(f1).add_frame(2, 3000);
        out.push_back({"segment index gap", s, {0, 2}, 3000, 1});
    }
    {
        // A continuation carrying another frame index: the frame under
        // assembly goes, the segment's payload starts a frame of its own,
        // which the next frame start finds incomplete.
        Stream s;
        s.add_frame(0, 3000);
        auto f1 = s.frame(1, 3000, {1000, 1000, 1000});
        f1[1].fridx = 9;
        s.add({f1[0], f1[1]}).add_frame(2, 3000);
        out.push_back({"frame index changes mid-frame", s, {0, 2}, 3000, 2});
    }
    {
        Stream s;
        s.add_frame(0, 2000);
        auto f1 = s.frame(1, 2000, {1500, 500});
        s.add(f1[0]).add_frame(2, 2000);
        out.push_back({"frame cut short by the next frame start", s, {0, 2}, 2000, 1});
    }
    {
        // Headers whose sums hold but whose fields are out of range, and one
        // with a wrong sum, between frames: all passed over.
        Stream s;
        s.add_frame(0, 800);
        for (auto edit : std::vector<void (*)(Seg &)>{
                 [](Seg &g) { g.len = 0x300000; },
                 [](Seg &g) { g.frlen = 0; },
                 [](Seg &g) { g.frlen = 0x8000000; },
                 [](Seg &g) { g.frfmt = 0x2000; },
                 [](Seg &g) { g.hsum_delta = 1; },
             }) {
            Seg bad = s.frame(1, 800)[0];
            edit(bad);
            s.raw(encode(bad));
        }
        s.add_frame(1, 800);
        out.push_back({"absurd headers between frames", s, {0, 1}, 800});
    }
    {
        Stream s;
        for (uint16_t i = 0; i < 6; ++i)
            s.add_frame(i, 700);
        out.push_back({"full ready list drops the oldest", s, {2, 3, 4, 5}, 700, 0, 2, 4});
    }
    return out;
}

} // namespace

TEST(StreamParse, SameFramesInEveryChunking) {
    for (const Case &c : cases()) {
        for (const Chunking &ch : chunkings(c.stream.bytes.size())) {
            SCOPED_TRACE(std::string(c.name) + ", chunks " + ch.name);
            Parser s = make_parser(c.max_frames);
            feed(s.get(), c.stream.bytes, ch.sizes);
            if (HasFatalFailure())
                return;
            qv_stream_state_t st;
            qv_stream_get_state(s.get(), &st);
            EXPECT_EQ(st.frames_ready, c.ready.size());
            EXPECT_EQ(st.frames_discarded, c.discarded);
            EXPECT_EQ(st.frames_dropped, c.dropped);
            EXPECT_EQ(st.frames_assembled, c.ready.size() + c.dropped);

            std::vector<Fetched> got = fetch_all(s.get());
            ASSERT_EQ(got.size(), c.ready.size());
            for (size_t i = 0; i < got.size(); ++i) {
                const qv_stream_finfo_t &fi = got[i].info;
                EXPECT_EQ(fi.fridx, c.ready[i]);
                EXPECT_EQ(fi.frlen, c.frlen);
                EXPECT_EQ(fi.frfmt, 7);
                uint16_t first = c.attr_from.empty() ? c.ready[i] : c.attr_from[i];
                EXPECT_EQ(fi.attr0, frame_attr(first, 0));
                EXPECT_EQ(fi.attr2, frame_attr(first, 2));
                EXPECT_TRUE(got[i].data == frame_data(c.ready[i], c.frlen)) << "frame " << i;
            }
        }
    }
}

namespace {

std::vector<uint16_t> ready_indices(qv_stream_t *s) {
    std::vector<uint16_t> out;
    for (const Fetched &f : fetch_all(s))
        out.push_back(f.info.fridx);
    return out;
}

qv_stream_state_t state_of(qv_stream_t *s) {
    qv_stream_state_t st{};
    qv_stream_get_state(s, &st);
    return st;
}

} // namespace

TEST(StreamParse, HeaderSplitAcrossChunks) {
    LogCapture log;
    Stream st;
    st.add_frame(3, 500);
    Parser s = make_parser();
    feed(s.get(), st.bytes, {10, st.bytes.size() - 10});
    auto lines = log.lines();
    size_t partial = 0, added = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("[qv_stream_feed_input] partial stream hdr found: 10 bytes, need more bytes.") !=
            std::string::npos)
            partial = i + 1;
        if (lines[i].find("[qv_stream_feed_input] Add 500 bytes to frlist") != std::string::npos)
            added = i + 1;
    }
    ASSERT_NE(partial, 0u);
    EXPECT_GT(added, partial) << "the payload is taken from the second chunk";
    EXPECT_EQ(log.count(QV_LOG_TRC, "[_sync_stream_hdr] HDR found: idx/len=0/500(frlen:500,fridx=3,frfmt=7)"), 1u);
    EXPECT_EQ(ready_indices(s.get()), std::vector<uint16_t>{3});
}

TEST(StreamParse, LoneTrailingSyncByte) {
    struct {
        const char *name;
        bool next_is_header; // the next chunk: a header (not starting with 98) or garbage
    } cases[] = {{"header follows", true}, {"garbage follows", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Stream st;
        st.add_frame(0, 400);
        st.raw({0xFB});
        size_t first = st.bytes.size();
        if (c.next_is_header)
            st.add_frame(1, 400);
        else
            st.raw(Bytes(40, 0x11)).raw({0xFB, 0x98}).raw(Bytes(40, 0x22));
        Parser s = make_parser();
        feed(s.get(), st.bytes, {first, st.bytes.size() - first});
        EXPECT_EQ(log.count("partial stream hdr found: 1 bytes"), 1u);
        if (c.next_is_header) {
            EXPECT_EQ(ready_indices(s.get()), (std::vector<uint16_t>{0, 1}));
        } else {
            // The held FB and the chunk make no header: the parser skips on.
            EXPECT_EQ(log.count(QV_LOG_DBG, "discard frame: stream hdr verify failed"), 1u);
            EXPECT_EQ(ready_indices(s.get()), std::vector<uint16_t>{0});
        }
    }
}

// The word sum fails on the segment's last bytes: frames completed in
// earlier chunks of that segment stay ready, the one under assembly goes, and
// the parser skips to the next frame start.
TEST(StreamParse, ChecksumFailureKeepsEarlierFramesOfTheSegment) {
    Stream st;
    st.add_frame(0, 600);
    size_t seg_start = st.bytes.size();
    Seg bad = st.multi(1, 600, 3); // frames 1, 2, 3
    Bytes corrupt = bad.payload;
    corrupt[3 * 600 - 8] ^= 0x40;
    Bytes wire = encode(bad);
    std::copy(corrupt.begin(), corrupt.end(), wire.begin() + QV_STREAM_HDR_SIZE);
    st.raw(wire);
    st.next_sidx = static_cast<uint16_t>(bad.sidx + 1);
    auto cont = st.frame(4, 600, {300, 300});
    cont[0].start = false; // a continuation right after the failure: skipped
    st.add(cont).add_frame(5, 600);

    size_t payload = seg_start + QV_STREAM_HDR_SIZE;
    struct {
        const char *name;
        std::vector<size_t> splits;
        std::vector<uint16_t> ready;
        uint32_t discarded;
    } cases[] = {
        {"segment in one chunk", {}, {0, 5}, 0},
        {"after frame 1", {payload + 600}, {0, 1, 5}, 0},
        {"after frame 2", {payload + 1200}, {0, 1, 2, 5}, 0},
        {"inside frame 3", {payload + 1500}, {0, 1, 2, 5}, 1},
        {"every word", {}, {0, 1, 2, 5}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> sizes = split_at(st.bytes.size(), c.splits);
        if (std::string(c.name) == "every word")
            sizes.assign(st.bytes.size() / 4, 4), sizes.push_back(st.bytes.size() % 4);
        LogCapture log;
        Parser s = make_parser();
        feed(s.get(), st.bytes, sizes);
        EXPECT_EQ(log.count(QV_LOG_DBG, "[qv_stream_feed_input] discard frame: verify data checksum failed: sidx=1"), 1u);
        EXPECT_EQ(state_of(s.get()).frames_discarded, c.discarded);
        EXPECT_EQ(ready_indices(s.get()), c.ready);
    }
}

TEST(StreamParse, FrameIndexNotices) {
    struct {
        uint16_t next; // frame index of the frame start after frames 7..9
        bool notice;
    } cases[] = {{10, false}, {12, true}};
    for (const auto &c : cases) {
        LogCapture log;
        Stream st;
        st.add(st.multi(7, 200, 3)).add_frame(c.next, 200);
        Parser s = make_parser();
        feed(s.get(), st.bytes, {st.bytes.size()});
        EXPECT_EQ(log.count(QV_LOG_DBG, "[qv_stream_feed_input] missing frame: jumpping frame idx (prev=10, cur=12)"),
                  c.notice ? 1u : 0u);
        // A notice only: the frame is kept.
        EXPECT_EQ(ready_indices(s.get()), (std::vector<uint16_t>{7, 8, 9, c.next}));
    }
}

TEST(StreamParse, DiscardsAreLoggedAndCounted) {
    LogCapture log;
    Stream st;
    st.raw(Bytes(100, 0x55)); // before the first header
    st.add_frame(0, 1000);
    auto f1 = st.frame(1, 1000, {400, 600});
    f1[1].sidx += 3;
    st.add(f1).add_frame(2, 1000);
    Parser s = make_parser();
    feed(s.get(), st.bytes, {st.bytes.size()});

    EXPECT_EQ(log.count("[qv_stream_feed_input] sync hdr: skip 100 bytes"), 1u);
    EXPECT_EQ(log.count(QV_LOG_DBG, "[qv_stream_feed_input] discard frame: stream hdr idx not correct (prev=1, cur=5)"), 1u);
    EXPECT_EQ(log.count(QV_LOG_DBG, "[_discard_cur_frame] discard frame: idx = 1"), 1u);
    qv_stream_state_t sst = state_of(s.get());
    EXPECT_EQ(sst.frames_discarded, 1u);
    // Leading garbage, the discarded frame's bytes and the skipped segment.
    EXPECT_EQ(sst.bytes_skipped, 100u + 400u + 600u);
    EXPECT_EQ(ready_indices(s.get()), (std::vector<uint16_t>{0, 2}));
}

TEST(StreamParse, OverflowDropsTheOldest) {
    LogCapture log;
    Stream st;
    st.add(st.multi(0, 800, 6));
    Parser s = make_parser(4);
    feed(s.get(), st.bytes, {st.bytes.size()});
    EXPECT_EQ(log.count(QV_LOG_DBG, "[_fr_list_refresh] discard frames: frame buffer is full (2/2)"), 1u);
    EXPECT_EQ(log.count(QV_LOG_DBG, "[_fr_list_refresh] discard frame: idx = 0"), 1u);
    EXPECT_EQ(log.count(QV_LOG_DBG, "[_fr_list_refresh] discard frame: idx = 1"), 1u);
    qv_stream_state_t sst = state_of(s.get());
    EXPECT_EQ(sst.frames_dropped, 2u);
    EXPECT_EQ(sst.bytes_skipped, 1600u);
    EXPECT_EQ(sst.frames_ready, 4u);
    qv_stream_finfo_t info{};
    EXPECT_EQ(qv_stream_fetch_frames(s.get(), nullptr, 0, 1, &info, false), 1);
    EXPECT_EQ(info.fridx, 2);

    // A smaller maximum applies from the next feed on.
    qv_stream_cfg_t cfg{1};
    qv_stream_set_cfg(s.get(), &cfg);
    EXPECT_EQ(state_of(s.get()).frames_ready, 3u);
    EXPECT_TRUE(qv_stream_feed_input(s.get(), nullptr, 0));
    EXPECT_EQ(ready_indices(s.get()), std::vector<uint16_t>{5});
}

// Bytes that are no header while no frame is under way put the parser into
// skipping: continuation segments are passed over until a frame start.
TEST(StreamParse, SkipsToTheNextFrameStart) {
    LogCapture log;
    Stream st;
    st.add_frame(0, 500);
    size_t garbage_at = st.bytes.size();
    st.raw(Bytes(64, 0x21));
    size_t more_at = st.bytes.size();
    st.raw(Bytes(50, 0x21));
    size_t cont_at = st.bytes.size();
    auto lost = st.frame(1, 500, {250, 250});
    st.add(lost[1]);
    size_t start_at = st.bytes.size();
    st.add_frame(2, 500);
    Parser s = make_parser();
    feed(s.get(), st.bytes, split_at(st.bytes.size(), {garbage_at, more_at, cont_at, start_at}));
    EXPECT_EQ(log.count(QV_LOG_DBG, "[qv_stream_feed_input] discard frame: stream hdr verify failed"), 1u);
    EXPECT_EQ(log.count(QV_LOG_DBG, "[qv_stream_feed_input] not find hdr: skip 50 bytes"), 1u);
    EXPECT_EQ(ready_indices(s.get()), (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(state_of(s.get()).frames_discarded, 0u);
}

TEST(StreamParse, ResetBetweenChunks) {
    Stream st;
    st.add_frame(0, 900, {300, 600}).add_frame(1, 900);
    size_t mid = QV_STREAM_HDR_SIZE + 200;
    Parser s = make_parser();
    feed(s.get(), st.bytes, {mid});
    qv_stream_reset(s.get());
    qv_stream_state_t sst = state_of(s.get());
    EXPECT_EQ(sst.frames_assembled + sst.frames_discarded + sst.bytes_skipped, 0u);
    EXPECT_GT(sst.reset_sec, 0u);

    // The rest of frame 0 holds no frame start: its continuation begins a
    // frame that the next frame start finds incomplete.
    Bytes rest(st.bytes.begin() + mid, st.bytes.end());
    feed(s.get(), rest, {rest.size()});
    EXPECT_EQ(state_of(s.get()).frames_discarded, 1u);
    EXPECT_EQ(ready_indices(s.get()), std::vector<uint16_t>{1});
}

TEST(StreamParse, ResetKeepsSkippingToAFrameStart) {
    Stream st;
    auto f = st.frame(0, 400, {200, 200});
    st.add(f[1]).add_frame(1, 400); // a continuation first
    Parser s = make_parser();
    Bytes garbage(40, 0x33);
    qv_stream_feed_input(s.get(), garbage.data(), 40); // sets skipping
    qv_stream_reset(s.get());
    feed(s.get(), st.bytes, {st.bytes.size()});
    qv_stream_state_t sst = state_of(s.get());
    EXPECT_EQ(sst.frames_discarded, 0u) << "the continuation never started a frame";
    EXPECT_EQ(ready_indices(s.get()), std::vector<uint16_t>{1});
}
