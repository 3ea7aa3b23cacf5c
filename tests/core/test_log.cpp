// The logger on its own records: sinks and thresholds, the line prefix,
// configuration results and file re-opening.
#include "qvoro.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

using qvtest::read_file;
using qvtest::TempDir;

namespace {

// A logger writing to a file in a scratch directory, uninitialised at the end.
struct FileLogger {
    // Drives qv_log_t records directly instead of through the library's start-up. FileLogger gives
    // most tests a ready logger on a scratch file; console output comes from capture_stdout() and
    // file output from contents(), so one call can be checked at both sinks. Sink 0 is the console
    // and sink 1 the file, and a record reaches a sink when its level is at least that sink's
    // threshold.
    TempDir dir;
    // Must stay below dir, because members are initialised in declaration order. The destructor
    // body closes the log before dir is destroyed.
    std::string path = dir.file("test.log");
    qv_log_t log{};

    explicit FileLogger(const char *name = "T") {
        EXPECT_NE(qv_log_init(&log, path.c_str(), name), nullptr);
        log.flush[1] = 1; // so the test reads what was written
    }
    ~FileLogger() { qv_log_uninit(&log); }
    std::string contents() { return read_file(path); }
};

std::string capture_stdout(const std::function<void()> &fn) {
    testing::internal::CaptureStdout();
    fn();
    // Pushes text still held in the stdio buffer into the capture before it is read.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Date, time with milliseconds, a number in brackets, logger name, tag, then the message. Used
// with regex_match, it must cover the whole text, so a second line fails.
const std::regex kPrefix(R"(^\d{8} \d{2}:\d{2}:\d{2}\.\d{3}\[\d+\]\[T\]\[WRN\]\[fn\] hello 42\n$)");

} // namespace

TEST(Log, InitDefaultsAndName) {
    FileLogger f;
    EXPECT_EQ(f.log.level[0], 3u);
    EXPECT_EQ(f.log.level[1], 1u);
    EXPECT_EQ(f.log.level[2], 5u);
    EXPECT_STREQ(f.log.name, "T");
    EXPECT_EQ(f.log.ready, 1);

    // Path and name are both optional: without a path the record is still ready and logs to the
    // console alone.
    qv_log_t anon{};
    ASSERT_EQ(qv_log_init(&anon, nullptr, nullptr), &anon);
    EXPECT_STREQ(anon.name, "NONE");
    EXPECT_EQ(anon.level[1], 5u) << "no file: file sink silenced";
    EXPECT_EQ(anon.file, nullptr);
    qv_log_uninit(&anon);
    EXPECT_EQ(anon.ready, 0);

    qv_log_t longname{};
    std::string name(40, 'n');
    ASSERT_NE(qv_log_init(&longname, nullptr, name.c_str()), nullptr);
    // Of the 40 characters 31 are kept.
    EXPECT_EQ(std::string(longname.name), std::string(31, 'n'));
    qv_log_uninit(&longname);
}

TEST(Log, UnopenableFileFailsCleanly) {
    qv_log_t log{};
    // The logger cannot report its own failed open, so the message is expected on stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv_log_init(&log, "/nonexistent-dir/x/y.log", "T"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "cannot open file /nonexistent-dir/x/y.log for write\n");
    EXPECT_EQ(log.ready, 0);
    // Output calls on a record that is not ready do nothing.
    EXPECT_EQ(capture_stdout([&] { qv_log(&log, QV_LOG_ERR, "ERR", "x\n"); }), "");
}

TEST(Log, RecordsReachSinksByThreshold) {
    struct Case {
        uint32_t level;
        bool console, file;
    } cases[] = {{0, false, false}, {1, false, true}, {2, false, true}, {3, true, true}, {4, true, true}};
    for (const Case &c : cases) {
        // A new logger for each level keeps earlier records out of the file. With the default
        // thresholds 3 and 1, level 2 reaches the file but not the console, and level 0 reaches
        // neither.
        FileLogger f;
        std::string out = capture_stdout([&] { qv_log(&f.log, c.level, "TAG", "[%s] lvl\n", "fn"); });
        EXPECT_EQ(out.find("[fn] lvl") != std::string::npos, c.console) << "level " << c.level;
        EXPECT_EQ(f.contents().find("[fn] lvl") != std::string::npos, c.file) << "level " << c.level;
    }
}

TEST(Log, LinePrefixFormat) {
    FileLogger f;
    std::string out = capture_stdout([&] { qv_log(&f.log, QV_LOG_WRN, "WRN", "[%s] hello %d\n", "fn", 42); });
    EXPECT_TRUE(std::regex_match(out, kPrefix)) << out;
    EXPECT_TRUE(std::regex_match(f.contents(), kPrefix)) << f.contents();

    // No tag prints as empty brackets; qv_log_ex can leave the prefix out.
    std::string bare = capture_stdout([&] { qv_log(&f.log, QV_LOG_WRN, nullptr, "m\n"); });
    EXPECT_NE(bare.find("[T][]m\n"), std::string::npos) << bare;
    std::string raw = capture_stdout([&] { qv_log_raw(&f.log, QV_LOG_WRN, "raw %s\n", "text"); });
    EXPECT_EQ(raw, "raw text\n");
}

TEST(Log, LongPrefixIsCutMessageIsNot) {
    FileLogger f;
    std::string tag(200, 'x');
    std::string msg(3000, 'm'); // longer than the stack line buffer
    std::string out = capture_stdout([&] { qv_log(&f.log, QV_LOG_WRN, tag.c_str(), "%s\n", msg.c_str()); });
    // The 200-character tag makes the prefix too long, so it is cut to 127 characters. The message
    // follows whole: 127 + 3000 + 1 newline = 3128 bytes.
    ASSERT_EQ(out.size(), 127 + msg.size() + 1);
    EXPECT_EQ(out.substr(127), msg + "\n");
}

TEST(Log, CfgResults) {
    FileLogger f;
    qv_log_t nofile{};
    ASSERT_NE(qv_log_init(&nofile, nullptr, "N"), nullptr);

    struct Case {
        qv_log_t *log;
        int32_t target;
        uint32_t level;
        bool flush;
        int32_t result;
        uint32_t level_after;
        uint8_t flush_after;
    } cases[] = {
        {&f.log, 0, 0, true, 1, 0, 1},
        {&f.log, 1, 4, true, 1, 4, 1},
        {&f.log, 2, 0, true, 1, 0, 1},
        {&nofile, 1, 0, true, 0, 5, 1}, // flush stored, level not
        {&f.log, 3, 0, true, 0, 0, 0},
        {&f.log, -1, 0, true, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(qv_log_cfg(c.log, c.target, c.level, c.flush), c.result);
        // Targets 3 and -1 have no array entry to read; for them only the result 0 is checked, and
        // the last two values of their rows go unused.
        if (c.target >= 0 && c.target <= 2) {
            EXPECT_EQ(c.log->level[c.target], c.level_after);
            EXPECT_EQ(c.log->flush[c.target], c.flush_after);
        }
    }
    qv_log_uninit(&nofile);
}

TEST(Log, ReloadAppendsOrTruncates) {
    FileLogger f;
    qv_log(&f.log, QV_LOG_ERR, "ERR", "first\n");
    qv_log_reload(&f.log, false);
    qv_log(&f.log, QV_LOG_ERR, "ERR", "second\n");
    // Read while the logger is still open, so this relies on records being flushed after the
    // re-open as well.
    std::string appended = f.contents();
    EXPECT_NE(appended.find("first"), std::string::npos);
    EXPECT_NE(appended.find("[INTERNAL]log reload ...\n"), std::string::npos);
    EXPECT_NE(appended.find("second"), std::string::npos);

    // With true the old content goes, so first must vanish and only later text remains.
    qv_log_reload(&f.log, true);
    qv_log(&f.log, QV_LOG_ERR, "ERR", "third\n");
    std::string truncated = f.contents();
    EXPECT_EQ(truncated.find("first"), std::string::npos);
    EXPECT_NE(truncated.find("third"), std::string::npos);
}

TEST(Log, ReloadFailureKeepsConsole) {
    FileLogger f;
    // With its directory gone the path cannot be opened again, which forces the failure.
    std::filesystem::remove_all(f.dir.path());
    testing::internal::CaptureStderr();
    qv_log_reload(&f.log, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot reopen file " + f.path + " for write\n");
    // The failed re-open leaves no file handle behind; the record stays ready and the console sink
    // goes on working.
    EXPECT_EQ(f.log.file, nullptr);
    std::string out = capture_stdout([&] { qv_log(&f.log, QV_LOG_ERR, "ERR", "still here\n"); });
    EXPECT_NE(out.find("still here"), std::string::npos);
    qv_log_reload(&f.log, false); // no file: nothing to do
}
