// Library start-up and shut-down, the path prefix, error names, the clock.
#include "base/paths.h"
#include "base/log.h"
#include "qvoro.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

using qvtest::read_file;
using qvtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Checks the library's process-wide state: the default logger and the path prefix, both shared
// between tests, plus the error names, the clock and the parameter file name. The start-up tests
// pair qvoro_init with qvoro_uninit, then read the log back, so that each leaves the default
// logger shut down for the next. This helper rebuilds the name the library picks when it gets no
// path, from the local date; occurrences() then counts banners in that file.
std::string dated_log_name() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "qvoro_%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Restarting one character after each hit, not after its end, counts overlapping matches too.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

} // namespace

TEST(Lifecycle, DefaultLogFileBannerAndEnd) {
    TempDir dir(/*enter=*/true);
    qvoro_init(nullptr);
    qvoro_init("ignored.log"); // already initialised: nothing changes
    // The macro supplies the argument for %s, the calling function's name; in a gtest body that is
    // TestBody.
    QV_LOG(QV_LOG_DBG, "[%s] between\n");
    QV_LOG(QV_LOG_TRC, "[%s] too fine\n");
    qvoro_uninit();
    qvoro_uninit();
    QV_LOG(QV_LOG_ERR, "[%s] after uninit\n"); // dropped: logger not ready

    EXPECT_FALSE(fs::exists("ignored.log"));
    std::string log = read_file(dated_log_name());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(log.rfind("\n---- QVORO v1.62.0(compile at ", 0), 0u) << log;
    EXPECT_NE(log.find(") log start -----\n"), std::string::npos);
    EXPECT_NE(log.find("][QV][DBG][TestBody] between\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("too fine"), std::string::npos);
    EXPECT_EQ(log.find("after uninit"), std::string::npos);
    EXPECT_EQ(occurrences(log, "log start"), 1u);
    // The end mark is 23 characters plus two newlines, 25 in all, and nothing may follow it.
    EXPECT_EQ(log.substr(log.size() - 25), "---- QVORO log END ----\n\n");
}

TEST(Lifecycle, EmptyPathUsesDatedNameAndAppends) {
    TempDir dir(true);
    qvoro_init("");
    qvoro_uninit();
    qvoro_init("");
    qvoro_uninit();
    EXPECT_EQ(occurrences(read_file(dated_log_name()), "log start"), 2u);
}

TEST(Lifecycle, UnwritableLogKeepsConsole) {
    testing::internal::CaptureStderr();
    qvoro_init("/nonexistent-dir/sub/q.log");
    // Capturing starts after the failed open, so out holds just the record logged below.
    testing::internal::CaptureStdout();
    QV_LOG(QV_LOG_WRN, "[%s] console still works\n");
    std::string out = testing::internal::GetCapturedStdout();
    qvoro_uninit();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[QV][WRN][TestBody] console still works"), std::string::npos) << out;
}

TEST(Lifecycle, LogCfgSetsLibraryThresholds) {
    TempDir dir(true);
    qvoro_init("cfg.log");
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_ERR, 0);
    EXPECT_EQ(qv_log_default()->level[0], QV_LOG_OFF);
    EXPECT_EQ(qv_log_default()->level[1], QV_LOG_ERR);
    // The flush flag of the file sink is expected to be 1 even though the last argument above was
    // 0.
    EXPECT_EQ(qv_log_default()->flush[1], 1);
    QV_LOG(QV_LOG_WRN, "[%s] below file threshold\n");
    qvoro_uninit();
    EXPECT_EQ(read_file("cfg.log").find("below file threshold"), std::string::npos);
}

TEST(Lifecycle, ErrorNames) {
    // Besides the named codes, the table covers the gaps between them (-6, -4, -1, 1, 2), one step
    // past either end (-11, 5) and both int32 limits.
    const std::pair<int32_t, const char *> cases[] = {
        {-10, "QVORO_ERR_CAP_UNKNOWN"}, {-9, "QVORO_ERR_CAP_EOF"},
        {-8, "QVORO_ERR_CAP_ERROR"},    {-7, "QVORO_ERR_CAP_STALL"},
        {-6, "**UNKNOWN**"},            {-5, "QVORO_ERR_CAP_TIMEOUT"},
        {-4, "**UNKNOWN**"},            {-3, "QVORO_ERR_CAP_CANCEL"},
        {-2, "QVORO_ERR_CAP_WRONG_STATE"}, {-1, "**UNKNOWN**"},
        {0, "OK"},                      {1, "**UNKNOWN**"},
        {2, "**UNKNOWN**"},             {3, "QVORO_ERR_CAP_FRAME_DISCARD"},
        {4, "QVORO_ERR_CAP_RECORD"},    {5, "**UNKNOWN**"},             {-11, "**UNKNOWN**"},
        {INT32_MIN, "**UNKNOWN**"},     {INT32_MAX, "**UNKNOWN**"},
    };
    for (const auto &[code, name] : cases)
        EXPECT_STREQ(qvoro_error_name(code), name) << code;
}

TEST(Lifecycle, TimeNowHasMillisecondResolution) {
    qv_timeval_t tv{};
    time_t before = time(nullptr);
    qv_time_now(&tv);
    time_t after = time(nullptr);
    // The whole seconds must lie between two readings of time() taken around the call, so a second
    // that turns over during the test does no harm.
    EXPECT_GE(tv.sec, before);
    EXPECT_LE(tv.sec, after);
    EXPECT_EQ(tv.usec % 1000, 0);
    EXPECT_LT(tv.usec, 1000000);
    // A null pointer must be accepted without a crash.
    qv_time_now(nullptr);
}

TEST(Paths, CreatesEachDirectoryAndKeepsPrefix) {
    TempDir dir(true);
    qvtest::LogCapture log;
    EXPECT_EQ(qvoro_path_cfg("a/b/c/"), 0);
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    EXPECT_STREQ(qvoro_path_get(), "a/b/c/");
    EXPECT_TRUE(log.contains("[qvoro_path_cfg] PATH_PREIFX: a/b/c/\n"));

    EXPECT_EQ(qvoro_path_cfg("a/b/c/"), 0) << "existing directory";
    EXPECT_EQ(qvoro_path_cfg("x\\y\\"), 0) << "backslashes separate too";
    EXPECT_TRUE(fs::is_directory("x/y"));
    EXPECT_EQ(qvoro_path_cfg("./"), 0);
    // An empty prefix is stored as it is, while the null below is refused with -1.
    EXPECT_EQ(qvoro_path_cfg(""), 0);
    EXPECT_STREQ(qvoro_path_get(), "");
    EXPECT_EQ(qvoro_path_cfg(nullptr), -1);

    std::string file_in_way = "plain";
    // A plain file now has the name that the path needs for a directory, so plain/sub/ cannot be
    // created.
    fclose(fopen(file_in_way.c_str(), "w"));
    EXPECT_EQ(qvoro_path_cfg("plain/sub/"), -1) << "creation failure is the result";
}

TEST(Paths, LongPrefixKeepsFirst255) {
    TempDir dir(true);
    std::string prefix(300, 'p');
    qvoro_path_cfg(prefix.c_str());
    EXPECT_EQ(std::string(qvoro_path_get()), prefix.substr(0, 255));
}

TEST(Paths, InitResetsPrefix) {
    TempDir dir(true);
    // Set before qvoro_init on purpose: start-up must replace it with ./ and not keep it.
    qvoro_path_cfg("somewhere/");
    qvoro_init("p.log");
    EXPECT_STREQ(qvoro_path_get(), "./");
    qvoro_uninit();
}

TEST(Paths, ParamFileName) {
    char buf[64];
    EXPECT_STREQ(qv::param_file_name(buf, sizeof buf, "cache/", 1234), "cache/qvoro_param_1234.bin");
    // The largest 32-bit serial would print as -1 if it were formatted as signed.
    EXPECT_STREQ(qv::param_file_name(buf, sizeof buf, "./", 4294967295u), "./qvoro_param_4294967295.bin");
    char small[10];
    // Ten bytes hold nine characters and the terminator, so the name is cut after cache/qvo.
    EXPECT_STREQ(qv::param_file_name(small, sizeof small, "cache/", 1234), "cache/qvo");
    EXPECT_EQ(qv::param_file_name(nullptr, 10, "x", 1), nullptr);
}
