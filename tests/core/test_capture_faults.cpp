// Every camera fault the emulator can make, met through the public API as
// an application meets it: one table row per fault and camera where the
// outcome differs. Each row says what must happen (the capture recovers
// with an exact count of frames broken in transit, or stops with a code
// through the error callback and the retrieval calls, or a command is
// refused and the next one works) and, whatever happened, every frame
// handed out is checked against what the camera sent, nothing hangs, and
// the camera can be closed and opened again afterwards.
#include "core/device.h"
#include "qvoro.h"
#include "qvoro_sim.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// When the fault is made, and what the test does around it.
enum class When {
    Streaming,   // while frames flow
    Start,       // just before qvoro_cap_start
    Stop,        // just before qvoro_cap_stop
    Reset,       // qvoro_dev_reset(3) while frames flow
    Unplugged,   // the camera leaves while idle and is plugged in again
};

struct Row {
    const char *name;
    const char *options; // bus options besides one camera, no noise, no drift
    When when;
    int kind;            // QVSIM_FAULT_*
    int32_t n;
    const char *text;
    int hold_ms;         // a fault lifted again after this long (0: never)
    // Expected outcome.
    bool command_ok;     // the start, stop or reset the fault meets
    int32_t stop_code;   // 0: the capture recovers; else it stops with this
    uint32_t discards;   // broken frames reported (the capture's total)
    bool replug;         // the camera must be plugged in again to reopen it
    const char *log;     // a line the fault leaves, or null
};

// The camera sends a frame whole in one segment unless the row segments
// it; EPC frames (614400 bytes) in four segments of 153600.
const char *const kTi = "--model T0";
const char *const kTiSum = "--model T0 --checksum on";
const char *const kEpcSeg = "--model E2 --segment 153600";
const char *const kEpcSegSum = "--model E2 --segment 153600 --checksum on";

const Row kRows[] = {
    // Stalls below 17 in a row only count; the 17th stops the capture.
    {"Stall3", kTi, When::Streaming, QVSIM_FAULT_STALL, 3, nullptr, 0, true, 0, 0, false, nullptr},
    {"Stall17", kTi, When::Streaming, QVSIM_FAULT_STALL, 17, nullptr, 0, true, QVORO_ERR_CAP_STALL, 0,
     false, "[on_capture_event] trans stall -> stop"},
    // A pause loses nothing; a camera silent for good is given up at the
    // 33rd timeout (three rounds of the ring's 6 s timeouts).
    {"SilentPause", kTi, When::Streaming, QVSIM_FAULT_SILENT, 1, nullptr, 300, true, 0, 0, false,
     nullptr},
    {"Silent", kTi, When::Streaming, QVSIM_FAULT_SILENT, 1, nullptr, 0, true, QVORO_ERR_CAP_TIMEOUT, 0,
     false, "[on_capture_event] trans timeout -> stop"},
    // A broken header hides its frame before the parser began it: the
    // frame is missing, not broken.
    {"CorruptHeaderTi", kTi, When::Streaming, QVSIM_FAULT_CORRUPT_HEADER, 2, nullptr, 0, true, 0, 0,
     false, nullptr},
    {"CorruptHeaderEpc", kEpcSeg, When::Streaming, QVSIM_FAULT_CORRUPT_HEADER, 2, nullptr, 0, true, 0,
     0, false, nullptr},
    // A payload that fails its checksum breaks its frame: two frames of one
    // segment each, but one frame of four segments (the second damaged
    // segment is skipped with the rest of its frame).
    {"CorruptPayloadTi", kTiSum, When::Streaming, QVSIM_FAULT_CORRUPT_PAYLOAD, 2, nullptr, 0, true, 0,
     2, false, nullptr},
    {"CorruptPayloadEpc", kEpcSegSum, When::Streaming, QVSIM_FAULT_CORRUPT_PAYLOAD, 2, nullptr, 0, true,
     0, 1, false, nullptr},
    // A missing segment: a whole frame goes unseen; the first segment of
    // four leaves three that the parser assembles and then throws away.
    {"DropSegmentTi", kTi, When::Streaming, QVSIM_FAULT_DROP_SEGMENT, 1, nullptr, 0, true, 0, 0, false,
     nullptr},
    {"DropSegmentEpc", kEpcSeg, When::Streaming, QVSIM_FAULT_DROP_SEGMENT, 1, nullptr, 0, true, 0, 1,
     false, nullptr},
    // Control faults meet the start command (or the stop).
    {"BusyAtStart", kTi, When::Start, QVSIM_FAULT_BUSY, 5, nullptr, 0, true, 0, 0, false, nullptr},
    // The start reads the frame rate first (a failure there only leaves
    // the stored rate as it was): two faults reach the start command.
    {"WrongLastAtStart", kTi, When::Start, QVSIM_FAULT_WRONG_LAST, 2, nullptr, 0, false, 0, 0, false,
     "[usb_ll_check_last_cmd]  last cmd (t=192,v=4) is not as expect(t=194,v=4)"},
    {"FailAtStart", kTi, When::Start, QVSIM_FAULT_FAIL, 2, "sensor too hot", 0, false, 0, 0, false,
     "[usb_ll_check_last_cmd] sensor too hot"},
    {"WrongLastAtStop", kTi, When::Stop, QVSIM_FAULT_WRONG_LAST, 1, nullptr, 0, false, 0, 0, false,
     "[usb_ll_check_last_cmd]  last cmd (t=192,v=5) is not as expect(t=194,v=5)"},
    {"FailAtStop", kEpcSeg, When::Stop, QVSIM_FAULT_FAIL, 1, "stop refused", 0, false, 0, 0, false,
     "[usb_ll_check_last_cmd] stop refused"},
    // Leaving the bus mid-stream is a transfer error: the capture stops;
    // the camera opens again once it is back.
    {"UnplugAfter3", kTi, When::Streaming, QVSIM_FAULT_UNPLUG, 3, nullptr, 0, true,
     QVORO_ERR_CAP_UNKNOWN, 0, true, nullptr},
    {"Replug", kTi, When::Unplugged, QVSIM_FAULT_UNPLUG, 0, nullptr, 0, false, 0, 0, false, nullptr},
    // A USB connection reset: the camera comes back at a new address on the
    // same handle, or stays away.
    {"ResetReenumerates", kTi, When::Reset, QVSIM_FAULT_NONE, 0, nullptr, 0, true, 0, 0, false,
     "[usb_ll_dev_reset] Reset usb if end."},
    {"ResetNoReenum", kTi, When::Reset, QVSIM_FAULT_NO_REENUM, 1, nullptr, 0, false, 0, 0, true,
     "[usb_ll_dev_reset] reopen device failed!"},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Ends the process when a row overruns its time: a hang fails loudly.
class Watchdog {
public:
    Watchdog(const char *what, std::chrono::seconds limit)
        : t_([this, what, limit] {
              std::unique_lock<std::mutex> lk(mu_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                  fprintf(stderr, "watchdog: %s did not finish in time\n", what);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

// What the application saw. Callbacks run on the test's own thread (inside
// its retrieval calls), but the record is shared with nothing else anyway.
struct Seen {
    std::vector<std::pair<int32_t, int32_t>> errors;
    std::vector<std::string> bad;   // frames that differ from what was sent
    std::vector<uint8_t> reference; // the camera's frame (no noise, no drift)
    uint32_t frames = 0;
    bool temperatures = false; // the driver reports board temperatures (EPC)
};
Seen *g_seen = nullptr;

// A delivered frame against the camera's record of the frame it sent under
// that index, and its bytes against the camera's frame.
void check_frame(const qvoro_frame_info_t &info, const uint8_t *data, uint32_t len) {
    Seen &s = *g_seen;
    ++s.frames;
    char what[96];
    snprintf(what, sizeof what, "frame %u: ", unsigned(info.frame_idx));
    qvsim_frame_truth_t t{};
    if (qvsim_frame_truth(0, info.frame_idx, &t) != 0) {
        s.bad.push_back(std::string(what) + "never sent");
        return;
    }
    if (t.corrupted || t.dropped)
        s.bad.push_back(std::string(what) + "damaged on the way, yet handed out");
    if (info.frame_size != t.frame_len || info.frame_format != t.format || info.width != t.width ||
        info.height != t.height ||
        (s.temperatures && (info.temp_cb != t.temp_cb || info.temp_ib != t.temp_ib)))
        s.bad.push_back(std::string(what) + "information differs from the camera's: size " +
                        std::to_string(info.frame_size) + "/" + std::to_string(t.frame_len) + " format " +
                        std::to_string(info.frame_format) + "/" + std::to_string(t.format) + " " +
                        std::to_string(info.width) + "x" + std::to_string(info.height) + "/" +
                        std::to_string(t.width) + "x" + std::to_string(t.height) + " temperatures " +
                        std::to_string(info.temp_cb) + "," + std::to_string(info.temp_ib) + "/" +
                        std::to_string(t.temp_cb) + "," + std::to_string(t.temp_ib));
    if (len != t.frame_len || !data)
        return;
    if (s.reference.empty()) {
        if (!t.corrupted && !t.dropped)
            s.reference.assign(data, data + len);
    } else if (s.reference.size() != len || memcmp(s.reference.data(), data, len) != 0) {
        s.bad.push_back(std::string(what) + "bytes differ from the camera's frame");
    }
}

void on_frame(qvoro_dev_t *, qvoro_frame_t *f) { check_frame(f->info, f->data, f->info.frame_size); }

bool on_error(qvoro_dev_t *, int32_t code, int32_t data) {
    g_seen->errors.emplace_back(code, data);
    return true;
}

struct FaultMatrix : ::testing::TestWithParam<Row> {
    qvoro_dev_t h{};
    Seen seen;
    std::vector<uint8_t> buf;

    void SetUp() override {
        if (!qv_log_default()->ready) {
            qv_log_init(nullptr, nullptr, "QV");
            qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
        }
        g_seen = &seen;
        const Row &r = GetParam();
        seen.temperatures = strstr(r.options, "T0") == nullptr;
        const std::string opts = std::string("--cameras 1 --fps 100 --noise 0 --drift off ") + r.options;
        char err[256] = {};
        ASSERT_EQ(qvsim_configure(opts.c_str(), err, sizeof err), 0) << err;
    }
    void TearDown() override {
        if (h.ll)
            qvoro_dev_close(&h);
        g_seen = nullptr;
    }

    // Lists the camera and opens it, with a small ready list so that a
    // slow application makes it overflow.
    bool open() {
        qvoro_dev_t list[2];
        if (qvoro_dev_list(list, 2) != 1)
            return false;
        h = list[0];
        if (qvoro_dev_open(&h) != &h)
            return false;
        seen.reference.clear();
        return qvoro_cap_set_buffer(&h, 3) && qvoro_cap_set_callback_on_frame_ready(&h, on_frame) &&
               qvoro_cap_set_callback_on_error(&h, on_error);
    }

    // One frame through get_frames into the application's buffer, checked
    // there as well; the result of the call.
    int32_t take() {
        qvoro_frame_t first{};
        int32_t r = qvoro_cap_get_frames(&h, 1, buf.data(), uint32_t(buf.size()), &first);
        if (r == 1)
            check_frame(first.info, buf.data(), first.info.frame_size);
        return r;
    }

    // Waits for the camera to have left the bus.
    static bool away() {
        uint8_t b, p, a;
        for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(5ms))
            if (qvsim_camera_address(0, &b, &p, &a) != 0)
                return true;
        return false;
    }

    // Nobody fetches until the ready list overflowed (which goes
    // unreported).
    void overflow() {
        for (auto end = Clock::now() + 5s; parser().frames_dropped == 0 && Clock::now() < end;)
            std::this_thread::sleep_for(10ms);
    }

    // Takes what the ready list still holds; the first other result.
    int32_t drain() {
        int32_t r = 1;
        for (int i = 0; i < 8 && r == 1; ++i)
            r = take();
        return r;
    }

    // n frames in a row.
    void take_frames(int n, const char *when) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(take(), 1) << when << ", frame " << i;
    }

    uint32_t reported_discards() const {
        uint32_t last = 0;
        for (auto [code, data] : seen.errors)
            if (code == QVORO_ERR_CAP_FRAME_DISCARD)
                last = uint32_t(data);
        return last;
    }

    qv_stream_state_t parser() {
        qv_stream_state_t st{};
        qv_stream_get_state(qv::dev::of(&h)->stream, &st);
        return st;
    }
};

TEST_P(FaultMatrix, OutcomeAsTabled) {
    const Row &r = GetParam();
    Watchdog dog(r.name, 60s);
    qvtest::LogCapture log;
    buf.assign(614400, 0);
    ASSERT_TRUE(open());

    // A clean start, the camera's frame as reference.
    const bool at_start = r.when == When::Start;
    if (at_start) {
        ASSERT_EQ(qvsim_fault(0, r.kind, r.n, r.text), 0);
    }
    const bool started = qvoro_cap_start(&h);
    ASSERT_EQ(started, at_start ? r.command_ok : true);
    if (!started) {
        // Refused: the device is idle and the next start streams.
        EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
        EXPECT_EQ(qvoro_cap_get_frame(&h, buf.data(), uint32_t(buf.size()), nullptr),
                  QVORO_ERR_CAP_WRONG_STATE);
        ASSERT_TRUE(qvoro_cap_start(&h));
    }
    take_frames(3, "before the fault");
    ASSERT_FALSE(seen.reference.empty());

    bool stopped = false;
    switch (r.when) {
    case When::Streaming: {
        ASSERT_EQ(qvsim_fault(0, r.kind, r.n, r.text), 0);
        if (r.hold_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(r.hold_ms));
            ASSERT_EQ(qvsim_fault(0, r.kind, 0, nullptr), 0);
        }
        if (r.stop_code == 0)
            break;
        std::this_thread::sleep_for(150ms);
        int32_t got = 1;
        for (auto end = Clock::now() + 30s; got >= 0 && Clock::now() < end;)
            got = take();
        EXPECT_EQ(got, r.stop_code);
        EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
        // Reported once; frames still held may follow, then nothing.
        EXPECT_EQ(drain(), 0);
        EXPECT_TRUE(qvoro_cap_wait(&h, 0));
        stopped = true;
        break;
    }
    case When::Stop:
        ASSERT_EQ(qvsim_fault(0, r.kind, r.n, r.text), 0);
        EXPECT_EQ(qvoro_cap_stop(&h), r.command_ok);
        EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
        // Whatever the camera answered, nothing new arrives: frames held
        // are handed out, then none.
        EXPECT_LE(drain(), 0);
        std::this_thread::sleep_for(100ms);
        EXPECT_LE(take(), 0);
        stopped = true;
        break;
    case When::Reset:
        if (r.kind != QVSIM_FAULT_NONE) {
            ASSERT_EQ(qvsim_fault(0, r.kind, r.n, r.text), 0);
        }
        EXPECT_EQ(qvoro_dev_reset(&h, 3), r.command_ok);
        // The capture of the old connection is over; a new one streams
        // when the camera came back and is refused when it did not.
        EXPECT_FALSE(qvoro_cap_is_ongoing(&h));
        EXPECT_EQ(qvoro_cap_start(&h), r.command_ok);
        if (!r.command_ok)
            stopped = true;
        break;
    case When::Unplugged:
        ASSERT_TRUE(qvoro_cap_stop(&h));
        ASSERT_EQ(qvsim_fault(0, QVSIM_FAULT_UNPLUG, 0, nullptr), 0);
        ASSERT_TRUE(away());
        ASSERT_EQ(qvsim_replug(0), 0);
        // The handle belonged to the camera's old address.
        EXPECT_FALSE(qvoro_cap_start(&h));
        stopped = true;
        break;
    case When::Start:
        break;
    }
    if (!stopped) {
        overflow();
        take_frames(8, "after the fault");
        EXPECT_TRUE(qvoro_cap_is_ongoing(&h));
    }

    // What the callbacks heard.
    for (auto [code, data] : seen.errors) {
        if (code != QVORO_ERR_CAP_FRAME_DISCARD) {
            EXPECT_EQ(std::make_pair(code, data), std::make_pair(r.stop_code, 0)) << "error callback";
        }
    }
    if (r.stop_code != 0 && r.when == When::Streaming) {
        EXPECT_EQ(std::count(seen.errors.begin(), seen.errors.end(), std::make_pair(r.stop_code, 0)), 1);
    }
    EXPECT_EQ(reported_discards(), r.discards);
    if (!stopped) {
        const qv_stream_state_t st = parser();
        EXPECT_EQ(st.frames_discarded, r.discards);
        EXPECT_GT(st.frames_dropped, 0u) << "the ready list overflowed, unreported";
    }
    if (r.log) {
        EXPECT_TRUE(log.contains(r.log)) << r.log;
    }
    for (const std::string &b : seen.bad)
        ADD_FAILURE() << b;

    // Closed and opened again, the camera streams.
    qvoro_cap_stop(&h);
    qvoro_dev_close(&h);
    h = {};
    qvsim_fault(0, QVSIM_FAULT_NONE, 0, nullptr);
    if (r.replug) {
        qvoro_dev_t list[2];
        EXPECT_TRUE(away());
        EXPECT_EQ(qvoro_dev_list(list, 2), 0) << "the camera is away";
        ASSERT_EQ(qvsim_replug(0), 0);
    }
    ASSERT_TRUE(open());
    ASSERT_TRUE(qvoro_cap_start(&h));
    take_frames(3, "after reopening");
    EXPECT_TRUE(qvoro_cap_stop(&h));
    EXPECT_TRUE(seen.bad.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

} // namespace
