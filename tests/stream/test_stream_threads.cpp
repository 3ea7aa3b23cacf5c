// One thread feeds while others fetch, peek and read the statistics: every
// frame that comes out is whole and comes out once, and every snapshot of
// the statistics adds up.
#include "stream_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace qvtest;

TEST(StreamThreads, FeederFetchersAndStatistics) {
    constexpr int kFrames = 1500;
    constexpr uint32_t kFrlen = 4096;
    constexpr uint32_t kMax = 4;
    Stream st;
    for (int i = 0; i < kFrames; ++i) {
        // Every third frame goes in as three pieces, and 1000 + 1000 + 2096 = 4096, so both kinds
        // carry kFrlen bytes.
        if (i % 3 == 0)
            st.add_frame(static_cast<uint16_t>(i), kFrlen, {1000, 1000, 2096});
        else
            st.add_frame(static_cast<uint16_t>(i), kFrlen);
    }
    qv_stream_cfg_t cfg{kMax};
    qv_stream_t *s = qv_stream_create(&cfg);
    std::atomic<bool> done{false};
    std::mutex seen_mu;
    std::set<uint16_t> seen;
    std::atomic<int> bad{0}, fetched{0};

    auto fetcher = [&](bool peeker) {
        // Room for two whole frames, the most one fetch asks for.
        Bytes buf(2 * kFrlen);
        while (!done.load()) {
            qv_stream_finfo_t info{};
            int n = qv_stream_fetch_frames(s, buf.data(), buf.size(), 2, &info, peeker);
            // The first frame's index is known, so its bytes can be checked.
            if (n > 0 && !std::equal(buf.begin(), buf.begin() + kFrlen,
                                     frame_data(info.fridx, kFrlen).begin()))
                ++bad;
            // A peek is left out of both tallies, since counting it would upset the balance
            // checked at the end.
            if (!peeker && n > 0) {
                fetched += n;
                std::lock_guard g(seen_mu);
                // Indices run from 0 to 1499 and fit uint16_t without wrapping, so a failed insert
                // means a repeat. For a batch of two only the first index is entered; the second
                // frame counts through fetched.
                if (!seen.insert(info.fridx).second)
                    ++bad; // delivered twice
            }
        }
    };
    auto reader = [&] {
        qv_stream_state_t prev{};
        while (!done.load()) {
            qv_stream_state_t now{};
            qv_stream_get_state(s, &now);
            // Each snapshot must be consistent in itself, and the moved and dropped totals may not
            // fall below those of this thread's previous snapshot.
            if (now.frames_assembled != now.frames_moved || now.frames_ready > kMax ||
                now.frames_moved < prev.frames_moved || now.frames_dropped < prev.frames_dropped)
                ++bad;
            prev = now;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(fetcher, false);
    threads.emplace_back(fetcher, true);
    threads.emplace_back(reader);

    // The fixed seed repeats the same chunk sizes on each run, from a single byte to nearly five
    // frames (20000 / 4096).
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(1, 20000);
    for (size_t at = 0; at < st.bytes.size();) {
        size_t n = std::min(st.bytes.size() - at, pick(rng));
        qv_stream_feed_input(s, st.bytes.data() + at, static_cast<int32_t>(n));
        at += n;
    }
    // Let the fetchers empty the list before stopping them.
    for (int spin = 0; spin < 100000; ++spin) {
        qv_stream_state_t now{};
        if (qv_stream_get_state(s, &now)->frames_ready == 0)
            break;
        // The bounded number of tries keeps a list that never empties from hanging the test.
        std::this_thread::yield();
    }
    done = true;
    for (auto &t : threads)
        t.join();

    qv_stream_state_t end{};
    // Read after the joins, when no other thread can still change the counters.
    qv_stream_get_state(s, &end);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(end.frames_assembled, static_cast<uint32_t>(kFrames));
    EXPECT_EQ(end.frames_discarded, 0u);
    // A moved frame was fetched, dropped or is still waiting: 1500 moved could be 1450 fetched, 50
    // dropped and 0 ready.
    EXPECT_EQ(end.frames_moved, fetched.load() + end.frames_dropped + end.frames_ready);
    qv_stream_destroy(s);
}
