// "qvoro record" and "qvoro play" as a user runs them through the
// emulator's launcher, and recordings that survive their process: one
// killed mid-recording, one whose file hits the file-size limit.
#include "qvoro.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using qvtest::TempDir;

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    pid_t pid = -1;
    std::string out, err;
};

// qvoro-sim SIM_ARGS -- qvoro ARGS in `dir`, not waited for; a file-size
// limit (bytes) when `fsize` is not 0.
ToolRun start_tool(const TempDir &dir, std::vector<std::string> sim_args,
               const std::vector<std::string> &args, rlim_t fsize = 0) {
    std::vector<std::string> argv = {QVORO_SIM_LAUNCHER};
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    argv.push_back("--");
    argv.push_back(QVORO_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ToolRun r;
    r.out = dir.file("stdout.txt");
    r.err = dir.file("stderr.txt");
    const std::string where = dir.path().string();
    r.pid = fork();
    if (r.pid == 0) {
        const int o = open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(where.c_str()) != 0)
            _exit(127);
        if (fsize) {
            // A write past the limit then fails with EFBIG instead of
            // killing the process.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{fsize, fsize};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
                _exit(127);
        }
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    return r;
}

int finish(const ToolRun &r) {
    int status = 0;
    if (r.pid <= 0 || waitpid(r.pid, &status, 0) != r.pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string text(const std::string &path) { return qvtest::read_file(path); }

// Frames of a recording through the replay device: each must come whole,
// and the count must be what the file's records hold.
int32_t replayed_frames(const std::string &file) {
    qvoro_dev_t *dev = qvoro_dev_open_by_uri(("file://" + file).c_str());
    if (!dev)
        return -1;
    const int32_t declared = qvoro_replay_frame_count(dev);
    std::vector<uint8_t> buf(320 * 240 * 8);
    int32_t got = 0;
    if (qvoro_cap_start(dev)) {
        qvoro_frame_t f{};
        while (qvoro_cap_get_frames(dev, 1, buf.data(), uint32_t(buf.size()), &f) == 1) {
            EXPECT_EQ(f.info.frame_size, buf.size());
            ++got;
        }
    }
    qvoro_dev_close(dev);
    EXPECT_EQ(got, declared);
    return got;
}

struct RecordTool : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        qvoro_init(dir.file("test.log").c_str());
        qvoro_path_cfg((dir.path().string() + "/").c_str());
    }
    void TearDown() override { qvoro_uninit(); }
};

} // namespace

TEST_F(RecordTool, RecordPlayAndCaptureFromTheRecording) {
    ToolRun rec = start_tool(dir, {"--model", "E2", "--pace", "off"},
                         {"record", "-n", "8", "-o", "rec.oni"});
    ASSERT_EQ(finish(rec), 0) << text(rec.err);
    EXPECT_NE(text(rec.out).find("recorded 8 frame(s) of QVORO-E2"), std::string::npos)
        << text(rec.out);

    std::vector<qvoro_rec_node_t> nodes(8);
    ASSERT_EQ(qvoro_rec_nodes(dir.file("rec.oni").c_str(), nodes.data(), 8), 4);
    EXPECT_STREQ(nodes[0].name, "Device");
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(nodes[i].frames, 8u) << nodes[i].name;
        EXPECT_EQ(nodes[i].width, 320u);
        EXPECT_EQ(nodes[i].height, 240u);
        // The first and last frame's times: a span of the recording, not of
        // the calendar.
        EXPECT_GT(nodes[i].min_timestamp_us, 0u);
        EXPECT_GE(nodes[i].max_timestamp_us, nodes[i].min_timestamp_us);
        EXPECT_LT(nodes[i].max_timestamp_us - nodes[i].min_timestamp_us, 60'000'000u);
    }
    EXPECT_EQ(qvoro_rec_nodes(dir.file("stdout.txt").c_str(), nullptr, 0), -1);

    ToolRun play = start_tool(dir, {}, {"play", "rec.oni"});
    ASSERT_EQ(finish(play), 0) << text(play.err);
    const std::string listing = text(play.out);
    EXPECT_NE(listing.find("QV_REPLAY"), std::string::npos) << listing;
    EXPECT_NE(listing.find("8 raw frame(s)"), std::string::npos) << listing;

    // A recording replays at its rate like a camera: a tool slower than that
    // (a sanitizer build) would skip frames, so the replay is slowed down.
    ToolRun cap = start_tool(
        dir, {}, {"capture", "file://rec.oni", "-n", "3", "--fps", "2", "-o", "pictures"});
    ASSERT_EQ(finish(cap), 0) << text(cap.err);
    EXPECT_TRUE(fs::exists(dir.file("pictures/depth_0002.png")));
    // Asking for more than the recording holds ends with its end.
    ToolRun more = start_tool(dir, {}, {"capture", "file://rec.oni", "-n", "20", "-o", "more"});
    EXPECT_EQ(finish(more), 2);
    EXPECT_NE(text(more.err).find("QVORO_ERR_CAP_EOF"), std::string::npos) << text(more.err);
}

// Killed without warning: every frame whose record was written whole reads
// back, the one cut by the kill ends the recording.
TEST_F(RecordTool, RecordingOfAKilledProcessReadsBack) {
    ToolRun rec = start_tool(dir, {"--model", "E2", "--pace", "off"},
                         {"record", "-n", "100000", "-o", "rec.oni", "--raw"});
    const std::string file = dir.file("rec.oni");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto size = [&] {
        std::error_code ec;
        const auto n = fs::file_size(file, ec);
        return ec ? 0 : n;
    };
    while (size() < 8u * 1000 * 1000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(rec.pid, SIGKILL);
    int status = 0;
    waitpid(rec.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const int32_t frames = replayed_frames(file);
    EXPECT_GE(frames, 8);
}

// The file-size limit fills the "disk": the recording stops, the tool says
// so once and still captures every frame, and what was written reads back.
TEST_F(RecordTool, FullDiskStopsTheRecordingNotTheCapture) {
    ToolRun rec = start_tool(dir, {"--model", "E2", "--pace", "off"},
                         {"record", "-n", "40", "-o", "rec.oni"}, 4u * 1000 * 1000);
    EXPECT_EQ(finish(rec), 2);
    const std::string err = text(rec.err);
    const std::string line = "recording stopped early: the file refused a write";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
    EXPECT_LE(fs::file_size(dir.file("rec.oni")), 4u * 1000 * 1000);

    const int32_t frames = replayed_frames(dir.file("rec.oni"));
    EXPECT_GE(frames, 1);
    EXPECT_LT(frames, 40);
}
