// File records from many threads never interleave, also while the file is
// re-opened underneath them.
#include "qvoro.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Six threads write 1500 records each into one logger, and the file is then checked line by line.
// log_records() gives each thread a body of its own length and letter, and check_lines() works out
// the same body from the thread number in the line. The total of 9000 shows that none was lost.
constexpr int kThreads = 6;
constexpr int kRecords = 1500;

// Each record carries its thread number, its sequence and a body made of the
// thread's letter, so a torn or mixed line is caught by the pattern.
void log_records(qv_log_t *log, int t) {
    // Thread 2, for example, writes 60 + 34 = 94 times the letter c.
    std::string body(60 + t * 17, static_cast<char>('a' + t));
    for (int i = 0; i < kRecords; ++i)
        qv_log(log, QV_LOG_DBG, "DBG", "[%s] t%d #%d %s\n", "worker", t, i, body.c_str());
}

// Returns the count through a pointer because ASSERT macros need a void function. The pattern
// takes a single digit for the thread, so kThreads must not exceed 10.
void check_lines(const std::string &text, int *records_seen) {
    static const std::regex line(R"(^\d{8} \d{2}:\d{2}:\d{2}\.\d{3}\[\d+\]\[L\]\[DBG\]\[worker\] t(\d) #\d+ ([a-z]+)$)");
    std::istringstream in(text);
    std::string l;
    *records_seen = 0;
    while (std::getline(in, l)) {
        // Lines the logger adds itself at a re-open are not records.
        if (l.find("log reload") != std::string::npos)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        int t = std::stoi(m[1]);
        std::string body = m[2];
        ASSERT_EQ(body, std::string(60 + t * 17, static_cast<char>('a' + t))) << l;
        ++*records_seen;
    }
}

} // namespace

TEST(LogThreads, FileRecordsNeverInterleave) {
    qvtest::TempDir dir;
    std::string path = dir.file("mt.log");
    qv_log_t log{};
    ASSERT_NE(qv_log_init(&log, path.c_str(), "L"), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(log_records, &log, t);
    for (auto &th : threads)
        th.join();
    // Closing comes after the joins, as the threads use this record, and before reading, so that
    // buffered text is in the file.
    qv_log_uninit(&log);

    int seen = 0;
    check_lines(qvtest::read_file(path), &seen);
    EXPECT_EQ(seen, kThreads * kRecords);
}

TEST(LogThreads, ReloadDuringLogging) {
    qvtest::TempDir dir;
    std::string path = dir.file("reload.log");
    qv_log_t log{};
    ASSERT_NE(qv_log_init(&log, path.c_str(), "L"), nullptr);
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        while (!done.load())
            qv_log_reload(&log, false);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(log_records, &log, t);
    for (auto &th : threads)
        th.join();
    // Set only after the writers have finished, so that re-opening goes on for as long as they
    // log.
    done = true;
    reloader.join();
    qv_log_uninit(&log);

    int seen = 0;
    check_lines(qvtest::read_file(path), &seen);
    EXPECT_EQ(seen, kThreads * kRecords) << "appending re-opens lose nothing";
}
