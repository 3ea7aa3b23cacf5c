// qvoro view, run in this process on the emulator so the test sees what the
// camera saw. Pages are a WebSocket client of civetweb's (the protocol:
// controls, refusals, frame skipping, recordings) and, in the browser case,
// headless Chromium driven by tests/tools/view/view_browser.mjs.
#include "qvoro.h"
#include "qvoro_sim.h"
#include "support/temp_dir.h"
#include "view.h"

#include <civetweb.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qvtest::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 320, kH = 240, kN = kW * kH;

// The viewer on its own thread, on the emulated camera `sim` describes.
class ViewerRun {
public:
    explicit ViewerRun(const std::string &sim, const std::string &uri = "") {
        char err[256];
        if (qvsim_configure(sim.c_str(), err, sizeof err) != 0)
            ADD_FAILURE() << err;
        opt_.uri = uri;
        opt_.port = 0;
        opt_.assets = QVORO_VIEW_ASSETS;
        opt_.record_dir = dir_.path().string();
        opt_.stop = &stop_;
        opt_.on_ready = [this](const std::string &url) {
            std::lock_guard lk(mu_);
            url_ = url;
            cv_.notify_all();
        };
        thread_ = std::thread([this] {
            try {
                tool::Common common;
                common.log_file = dir_.file("qvoro.log");
                code_ = tool::run_view(common, opt_);
            } catch (const std::exception &e) {
                failure_ = e.what();
            }
            std::lock_guard lk(mu_);
            ended_ = true;
            cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 20s, [&] { return !url_.empty() || ended_; });
    }
    ~ViewerRun() { stop(); }

    int stop() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        return code_;
    }

    const std::string &url() const { return url_; }
    int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }
    std::string token() const {
        const size_t a = url_.find('/', 8);
        return url_.substr(a + 1, url_.size() - a - 2);
    }
    const TempDir &dir() const { return dir_; }
    const std::string &failure() const { return failure_; }

private:
    TempDir dir_{true};
    tool::ViewOptions opt_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::string url_, failure_;
    bool ended_ = false;
    int code_ = -1;
    std::thread thread_;
};

// A page as the protocol sees it: texts kept in order, binary messages
// counted by type.
class Page {
public:
    Page(const ViewerRun &v, bool acks) : acks_(acks) {
        char err[256] = "";
        const std::string path = "/" + v.token() + "/ws";
        conn_ = mg_connect_websocket_client("127.0.0.1", v.port(), 0, err, sizeof err,
                                            path.c_str(), nullptr, on_data, on_close, this);
        EXPECT_NE(conn_, nullptr) << err;
    }
    ~Page() {
        if (conn_)
            mg_close_connection(conn_);
    }

    void send(const std::string &text) {
        mg_websocket_client_write(conn_, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
    }
    // Waits for a text holding `part` (searched from the first text not yet
    // consumed) and returns it; empty after the time-out.
    std::string wait_text(const std::string &part, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lk(mu_);
        std::string found;
        cv_.wait_for(lk, limit, [&] {
            for (; seen_ < texts_.size(); ++seen_)
                if (texts_[seen_].find(part) != std::string::npos) {
                    found = texts_[seen_++];
                    return true;
                }
            return false;
        });
        return found;
    }
    // The reply to `cmd`, after sending it.
    std::string ask(const std::string &cmd) {
        send(cmd);
        return wait_text("\"type\":\"reply\"");
    }
    int binaries(uint32_t type) {
        std::lock_guard lk(mu_);
        return counts_[type];
    }
    bool wait_frames(int n, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return counts_[1] >= n; });
    }

private:
    static int on_data(mg_connection *conn, int bits, char *data, size_t len, void *self) {
        auto *p = static_cast<Page *>(self);
        const int op = bits & 0x0F;
        std::lock_guard lk(p->mu_);
        if (op == MG_WEBSOCKET_OPCODE_TEXT) {
            p->texts_.emplace_back(data, len);
        } else if (op == MG_WEBSOCKET_OPCODE_BINARY && len >= 4) {
            const uint32_t type = uint32_t(uint8_t(data[0])) | uint32_t(uint8_t(data[1])) << 8;
            if (type < 4)
                ++p->counts_[type];
            if (type == 1 && p->acks_)
                mg_websocket_client_write(conn, MG_WEBSOCKET_OPCODE_TEXT, "cmd=ack", 7);
        }
        p->cv_.notify_all();
        return 1;
    }
    static void on_close(const mg_connection *, void *) {}

    bool acks_;
    mg_connection *conn_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
    size_t seen_ = 0;
    int counts_[4] = {};
};

bool replied_ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }

std::string error_of(const std::string &reply) {
    const size_t at = reply.find("\"error\":\"");
    return at == std::string::npos ? "" : reply.substr(at + 9, reply.find('"', at + 9) - at - 9);
}

// Frame-rate items the camera accepted, in order (parameter set, 0xC0/3).
std::vector<uint32_t> frame_rates_set() {
    std::vector<qvsim_cmd_t> log(4096);
    log.resize(qvsim_cmd_log(0, log.data(), log.size()));
    std::vector<uint32_t> rates;
    for (const qvsim_cmd_t &c : log)
        if (c.request_type == 0x22 && c.request == 0xC0 && c.value == 3 && !c.stalled &&
            c.data[0] == QVORO_PARAM_FRAME_RATE)
            rates.push_back(uint32_t(c.data[2]) | uint32_t(c.data[3]) << 8);
    return rates;
}

TEST(QvoroView, ControlsAreCheckedAndOnlyTheFirstPageSteers) {
    ViewerRun v("--model E2 --noise 0");
    ASSERT_FALSE(v.url().empty()) << v.failure();
    auto first_page = std::make_unique<Page>(v, true);
    Page &first = *first_page;
    EXPECT_NE(first.wait_text("\"type\":\"hello\""), "");
    EXPECT_NE(first.wait_text("\"control\":true"), "");
    // Opened once the first has control: the server takes connections on
    // its own threads, so two opened together may arrive in either order.
    Page second(v, true);
    EXPECT_NE(second.wait_text("\"control\":false"), "");

    struct Case {
        const char *request, *error; // nullptr: carried out
    } cases[] = {
        {"cmd=fps&value=12", nullptr},
        {"cmd=fps&value=0", "value out of range"},
        {"cmd=fps&value=121", "value out of range"},
        {"cmd=fps&value=12.5", "value out of range"},
        {"cmd=fps&value=1e1", "value out of range"},
        {"cmd=fps", "value out of range"},
        {"cmd=intg&value=4001", "value out of range"},
        {"cmd=intg&value=800", nullptr},
        {"cmd=filter&name=spatial&value=256", "value out of range"},
        {"cmd=filter&name=nope&value=1", "no filter named"},
        {"cmd=filter&name=undistort&value=0", nullptr},
        {"cmd=range&near=4000&far=100", "range:"},
        {"cmd=seek&value=3", "seeking is for recordings"},
        {"cmd=reboot", "unknown command"},
    };
    for (const Case &c : cases) {
        const std::string reply = first.ask(c.request);
        if (c.error)
            EXPECT_NE(error_of(reply).find(c.error), std::string::npos) << c.request << ": " << reply;
        else
            EXPECT_TRUE(replied_ok(reply)) << c.request << ": " << reply;
    }
    EXPECT_EQ(frame_rates_set(), std::vector<uint32_t>{12});
    uint8_t value[18];
    ASSERT_EQ(qvsim_param_get(0, QVORO_PARAM_INTG_TIME, value), 2);
    EXPECT_EQ(value[0] | value[1] << 8, 800);

    // A watching page is refused, and takes over when the first one leaves.
    EXPECT_NE(error_of(second.ask("cmd=fps&value=20")).find("another page controls"), std::string::npos);
    EXPECT_EQ(frame_rates_set(), std::vector<uint32_t>{12});
    first_page.reset();
    EXPECT_NE(second.wait_text("\"control\":true"), "");
    EXPECT_TRUE(replied_ok(second.ask("cmd=fps&value=20")));
    EXPECT_EQ(frame_rates_set(), (std::vector<uint32_t>{12, 20}));
}

TEST(QvoroView, APageThatDrawsNothingIsSentNoMoreThanItsCredit) {
    ViewerRun v("--model E2 --fps 60");
    ASSERT_FALSE(v.url().empty()) << v.failure();
    Page drawing(v, true), stalled(v, false);
    ASSERT_TRUE(drawing.wait_frames(40)) << "frames do not flow";
    // The stalled page got its credit's worth and then only status texts.
    EXPECT_EQ(stalled.binaries(1), 2);
    EXPECT_EQ(stalled.binaries(2), 1) << "the rays come once";
    EXPECT_EQ(drawing.binaries(2), 1);
    stalled.send("cmd=ack");
    EXPECT_TRUE(stalled.wait_frames(3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stalled.binaries(1), 3) << "one ack, one frame: the latest, not a backlog";
}

TEST(QvoroView, RecordsFromTheCameraAndPlaysTheRecordingBack) {
    TempDir keep;
    std::string file;
    {
        ViewerRun v("--model E2 --fps 30");
        ASSERT_FALSE(v.url().empty()) << v.failure();
        Page page(v, true);
        ASSERT_TRUE(page.wait_frames(3));
        EXPECT_TRUE(replied_ok(page.ask("cmd=record&value=1")));
        EXPECT_NE(page.wait_text("\"recording\":\"" + v.dir().path().string()), "");
        const int from = page.binaries(1);
        ASSERT_TRUE(page.wait_frames(from + 30));
        EXPECT_TRUE(replied_ok(page.ask("cmd=record&value=0")));
        EXPECT_NE(page.wait_text("\"recording\":\"\""), "");
        for (const auto &e : std::filesystem::directory_iterator(v.dir().path()))
            if (e.path().extension() == ".oni")
                file = e.path().string();
        ASSERT_FALSE(file.empty()) << "no recording in " << v.dir().path();
        EXPECT_EQ(v.stop(), 0);
        std::filesystem::copy_file(file, keep.file("view.oni"));
        file = keep.file("view.oni");
    }
    ViewerRun v("--model E2", "file://" + file);
    ASSERT_FALSE(v.url().empty()) << v.failure();
    Page page(v, true);
    const std::string hello = page.wait_text("\"type\":\"hello\"");
    const size_t at = hello.find("\"replay_frames\":");
    ASSERT_NE(at, std::string::npos);
    const int frames = std::stoi(hello.substr(at + 16));
    EXPECT_GE(frames, 30);
    EXPECT_NE(error_of(page.ask("cmd=record&value=1")).find("record from a camera"), std::string::npos);
    EXPECT_NE(error_of(page.ask("cmd=seek&value=" + std::to_string(frames))).find("past the"),
              std::string::npos);
    EXPECT_TRUE(replied_ok(page.ask("cmd=play&value=0")));
    EXPECT_NE(page.wait_text("\"capturing\":false"), "");
    // Texts overtake frames in the sender, so a frame published just before
    // the pause may still follow its status line: let it arrive first.
    int paused_at = page.binaries(1);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        const int now = page.binaries(1);
        if (now == paused_at)
            break;
        paused_at = now;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page.binaries(1), paused_at) << "frames while paused";
    EXPECT_TRUE(replied_ok(page.ask("cmd=seek&value=" + std::to_string(frames - 5))));
    EXPECT_TRUE(replied_ok(page.ask("cmd=play&value=1")));
    // Five frames from the seek point to the end, then paused at the end.
    EXPECT_NE(page.wait_text("\"replay_pos\":" + std::to_string(frames)), "");
    EXPECT_NE(page.wait_text("\"capturing\":false"), "");
    EXPECT_LE(page.binaries(1) - paused_at, 5);
}

// ---- in the browser ----------------------------------------------------------

int run(const std::vector<std::string> &args, const std::string &log) {
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int json_int(const std::string &json, const std::string &key) {
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoi(json.substr(at + key.size() + 3));
}

// Pixels away from the scene's edges: the truth is planar-smooth (small
// second differences) over their whole 5 x 5 neighbourhood.
std::vector<bool> smooth_interior(const std::vector<float> &t) {
    auto at = [&](int c, int r) { return t[size_t(r) * kW + size_t(c)]; };
    std::vector<bool> smooth(kN, false), inner(kN, false);
    for (int r = 1; r + 1 < kH; ++r)
        for (int c = 1; c + 1 < kW; ++c)
            smooth[size_t(r) * kW + size_t(c)] =
                std::fabs(at(c - 1, r) + at(c + 1, r) - 2 * at(c, r)) < 3.0f &&
                std::fabs(at(c, r - 1) + at(c, r + 1) - 2 * at(c, r)) < 3.0f;
    for (int r = 3; r + 3 < kH; ++r)
        for (int c = 3; c + 3 < kW; ++c) {
            bool all = true;
            for (int dr = -2; dr <= 2 && all; ++dr)
                for (int dc = -2; dc <= 2 && all; ++dc)
                    all = smooth[size_t(r + dr) * kW + size_t(c + dc)];
            inner[size_t(r) * kW + size_t(c)] = all;
        }
    return inner;
}

TEST(QvoroView, InTheBrowserThePageShowsTheSceneAndSteersTheCamera) {
    const bool required = getenv("QVORO_REQUIRE_BROWSER") != nullptr;
    const std::string chromium = getenv("CHROMIUM") ? getenv("CHROMIUM") : "/usr/bin/chromium";
    const std::string script = QVORO_VIEW_SCRIPT_DIR "/view_browser.mjs";
    if (!std::filesystem::exists(chromium) ||
        !std::filesystem::exists(QVORO_VIEW_SCRIPT_DIR "/node_modules/puppeteer-core")) {
        if (required)
            FAIL() << "Chromium or puppeteer-core missing (scripts/deps.sh installs them)";
        GTEST_SKIP() << "Chromium or puppeteer-core missing (scripts/deps.sh installs them)";
    }
    // Noise, fixed pattern and drift off: the distances are the scene's.
    ViewerRun v("--model E2 --fps 30 --noise 0 --fpn 0 --drift off");
    ASSERT_FALSE(v.url().empty()) << v.failure();
    const std::string out = v.dir().file("browser");
    const char *shot_env = getenv("QVORO_VIEW_SCREENSHOT");
    const std::string shot = shot_env ? shot_env : v.dir().file("viewer.png");
    const std::string log = v.dir().file("browser.log");
    const int code = run({"node", script, v.url(), out, shot}, log);
    ASSERT_EQ(code, 0) << read_all(log);
    EXPECT_TRUE(std::filesystem::file_size(shot) > 10000);

    // The frame rate the page set reached the camera.
    EXPECT_EQ(frame_rates_set(), std::vector<uint32_t>{15});

    // The distance canvas (raw lens geometry): the library colour map of
    // the distances the page was sent, pixel for pixel ...
    const std::string result = read_all(out + "/result.json");
    ASSERT_EQ(json_int(result, "width"), kW) << result;
    ASSERT_EQ(json_int(result, "height"), kH);
    printf("browser: %d frames drawn in 2 s\n", json_int(result, "drawn2s"));
    const auto near_mm = uint16_t(json_int(result, "near")), far_mm = uint16_t(json_int(result, "far"));
    const std::string rgba = read_all(out + "/dist.rgba"), mm_bytes = read_all(out + "/dist.u16");
    ASSERT_EQ(rgba.size(), size_t(4 * kN));
    ASSERT_EQ(mm_bytes.size(), size_t(2 * kN));
    std::vector<uint16_t> dist(kN);
    for (size_t p = 0; p < size_t(kN); ++p)
        dist[p] = uint16_t(uint8_t(mm_bytes[2 * p]) | uint8_t(mm_bytes[2 * p + 1]) << 8);
    std::vector<uint8_t> want(3 * size_t(kN));
    qvoro_cmap_dist_u16_to_RGB(want.data(), int32_t(want.size()), dist.data(), kN,
                               QVORO_CMAP_OUTFMT_RGB, near_mm, far_mm);
    int off_colour = 0;
    for (size_t p = 0; p < size_t(kN); ++p)
        for (int ch = 0; ch < 3; ++ch)
            off_colour += uint8_t(rgba[4 * p + size_t(ch)]) != want[3 * p + size_t(ch)] ? 1 : 0;
    EXPECT_EQ(off_colour, 0) << "colour bytes differing from the library colour map";

    // ... and those distances are the scene's.
    // The scene stands still: the newest frame's truth will do.
    int idx = -1;
    uint64_t newest = 0;
    for (int i = 0; i < 65536; ++i) {
        qvsim_frame_truth_t ft{};
        if (qvsim_frame_truth(0, uint16_t(i), &ft) == 0 && ft.seq >= newest) {
            newest = ft.seq;
            idx = i;
        }
    }
    ASSERT_GE(idx, 0);
    std::vector<float> truth(kN), amp(kN);
    ASSERT_EQ(qvsim_truth_image(0, uint16_t(idx), 1, truth.data(), kN), kN);
    ASSERT_EQ(qvsim_truth_image(0, uint16_t(idx), 2, amp.data(), kN), kN);
    // A measured distance may come from anywhere in its pixel's 5 x 5
    // neighbourhood (the driver's filters mix neighbours; the floor falls
    // away fast from row to row), give or take the phase's rounding, which
    // grows as the light falls: 12-bit samples of amplitude a leave about
    // 1/a of a radian, kRoundingMm / a here.
    constexpr double kRoundingMm = 3000, kFloorMm = 3;
    const std::vector<bool> interior = smooth_interior(truth);
    int interior_n = 0, measured = 0, off_scene = 0;
    for (int r = 2; r + 2 < kH; ++r)
        for (int c = 2; c + 2 < kW; ++c) {
            const size_t p = size_t(r) * kW + size_t(c);
            if (!interior[p])
                continue;
            ++interior_n;
            if (dist[p] == 0 || dist[p] > 60000)
                continue; // no distance: the camera's call, coloured as such above
            ++measured;
            float lo = truth[p], hi = truth[p];
            for (int dr = -2; dr <= 2; ++dr)
                for (int dc = -2; dc <= 2; ++dc) {
                    lo = std::min(lo, truth[size_t(r + dr) * kW + size_t(c + dc)]);
                    hi = std::max(hi, truth[size_t(r + dr) * kW + size_t(c + dc)]);
                }
            const double slack = kFloorMm + kRoundingMm / std::max(amp[p], 1.0f);
            if (dist[p] >= lo - slack && dist[p] <= hi + slack)
                continue;
            if (++off_scene <= 3)
                printf("pixel (%d, %d): %u mm, the scene %.1f to %.1f mm around it, amplitude %.0f\n",
                       c, r, unsigned(dist[p]), double(lo), double(hi), double(amp[p]));
        }
    EXPECT_GE(measured, interior_n * 90 / 100) << measured << " of " << interior_n;
    // A few pixels by the near box's lower edge are mixed across it.
    EXPECT_LE(off_scene, measured / 1000) << "of " << measured << " measured pixels";
    EXPECT_EQ(v.stop(), 0);
}

} // namespace
