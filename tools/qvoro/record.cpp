// "qvoro record": a capture into a recording; "qvoro play": what a
// recording holds. A recording opens like a camera (file://PATH), so
// "qvoro capture file://rec.oni ..." replays it into pictures.
#include "tool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tool {

namespace {

// 2,457,600 bytes. It sizes the frame buffer and also caps the length passed to the decoders, so
// the two must stay the same figure.
constexpr uint32_t kFrameBytesMax = 640 * 480 * 2 * 4;
// Empty waits in a row that are tolerated; the fourth ends the recording. A frame in between
// starts the count again.
constexpr int kEmptyWaitsAllowed = 3;

// The error callback has no user pointer, so what it learns is kept at file scope for run_record
// to read. Both are atomic because the callback may run on another thread. They are not reset,
// which suits a process that runs one command.
std::atomic<bool> g_record_failed{false};
std::atomic<int32_t> g_discarded{0};

// Notes the event and leaves the reaction to run_record, which looks at the flags after the
// capture has stopped. The discard figure replaces the stored one and is not added, so data is
// taken as a running total.
bool on_error(qvoro_dev_t *, int32_t err, int32_t data) {
    if (err == QVORO_ERR_CAP_RECORD)
        g_record_failed.store(true);
    else if (err == QVORO_ERR_CAP_FRAME_DISCARD)
        g_discarded.store(data);
    return true;
}

void show_progress(int done, int total, double mb) {
    if (isatty(STDOUT_FILENO) != 1)
        return;
    // The carriage return redraws the same line. As no newline follows, the output has to be
    // flushed to appear.
    printf("\r  frame %d/%d  %.1f MB recorded ", done, total, mb);
    fflush(stdout);
}

void clear_progress() {
    if (isatty(STDOUT_FILENO) == 1)
        printf("\r\033[K");
}

double megabytes(const std::string &path) {
    // The error_code form keeps a missing or unreadable file from throwing: the size is for
    // display, and 0.0 is shown instead of ending a running capture.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : double(size) / 1e6;
}

} // namespace

int run_record(const Common &common, const RecordOptions &opt) {
    // Without a switch, everything is recorded.
    const bool all = !opt.raw && !opt.depth && !opt.ir;
    // After this at least one of the three is true. They steer both the library's save switches
    // and the decoding in the loop.
    const bool raw = all || opt.raw, depth = all || opt.depth, ir = all || opt.ir;

    Session session(common);
    Camera cam(opt.uri, session);
    qvoro_dev_t *dev = cam.dev();
    if (opt.fps > 0)
        cam.set_frame_rate(static_cast<uint32_t>(opt.fps));
    // The current configuration is fetched first and just the save fields are changed, so the
    // other settings go back as they were.
    qvoro_cap_cfg_t cfg{};
    qvoro_cap_config_get(dev, &cfg);
    // The configuration takes a writable char pointer, which the const option cannot give. This
    // copy lasts until the function returns, so the pointer stays valid while the capture runs.
    std::string name = opt.out;
    cfg.en_save_raw = raw;
    cfg.en_save_dist = depth;
    cfg.en_save_gray = ir;
    cfg.save_file_name = name.data();
    if (!qvoro_cap_config_set(dev, &cfg))
        throw Failure(kExitDevice, "cannot configure the recording" + session.details());
    // Registered before the start so that an error on the very first frames is not missed.
    qvoro_cap_set_callback_on_error(dev, on_error);
    if (!qvoro_cap_start(dev))
        throw Failure(kExitDevice, "capture failed to start" + session.details());
    // Capture can start although the file was not created, so that is checked here. The try block
    // has not begun yet, which is why this path stops the capture itself.
    if (!std::filesystem::exists(opt.out)) {
        qvoro_cap_stop(dev);
        throw Failure(kExitDevice, "cannot create " + opt.out + session.details());
    }

    std::vector<uint8_t> frame(kFrameBytesMax);
    std::vector<uint16_t> image;
    int got = 0, empty_waits = 0;
    try {
        // Counts frames received, not attempts: an empty wait goes round again without moving got.
        while (got < opt.frames) {
            qvoro_frame_t first{};
            const int32_t r =
                qvoro_cap_get_frames(dev, 1, frame.data(), uint32_t(frame.size()), &first);
            // Negative results are error codes and end the recording at once; zero just means that
            // no frame came this time.
            if (r < 0)
                throw Failure(kExitDevice, std::string("capture stopped: ") +
                                               qvoro_error_name(r) + session.details());
            if (r == 0) {
                if (++empty_waits > kEmptyWaitsAllowed)
                    throw Failure(kExitDevice, "capture failed: no frame arrived" + session.details());
                continue;
            }
            empty_waits = 0;
            // Decoding appends the images to the recording.
            const int32_t pixels = int32_t(first.info.width * first.info.height);
            // The size in the frame's header is capped at the buffer, so the decoders are not told
            // to read past its end.
            const int32_t len = int32_t(std::min<uint32_t>(first.info.frame_size, kFrameBytesMax));
            image.resize(size_t(pixels));
            // The decoded pixels are not used here, so distance and gray can share one buffer. The
            // calls are made for what they add to the recording; with --raw alone neither runs.
            if (depth)
                qvoro_frame_get_dist_u16(dev, image.data(), pixels, frame.data(), len, &first.info);
            if (ir)
                qvoro_frame_get_gray_u16(dev, image.data(), pixels, frame.data(), len, &first.info);
            ++got;
            show_progress(got, opt.frames, megabytes(opt.out));
        }
    } catch (...) {
        // The progress line is wiped before the exception travels on to main, so the error message
        // starts on a clean line. The capture is stopped here because the normal stop below is
        // skipped.
        clear_progress();
        qvoro_cap_stop(dev);
        throw;
    }
    // Stopping comes before the failure flag and the final file size are read, so an error
    // reported up to this point still counts.
    qvoro_cap_stop(dev);
    clear_progress();
    if (g_record_failed.load())
        throw Failure(kExitDevice, "recording stopped early: the file refused a write (disk full "
                                   "or file size limit); what was written before stays readable" +
                                       session.details());
    printf("recorded %d frame(s) of %s to %s (%s%s%s), %.1f MB\n", got, dev->product,
           opt.out.c_str(), raw ? "raw frames " : "", depth ? "distance " : "", ir ? "gray" : "",
           megabytes(opt.out));
    if (g_discarded.load() > 0)
        printf("%d frame(s) were broken in transit and discarded\n", g_discarded.load());
    return kExitOk;
}

int run_play(const Common &common, const std::string &file) {
    std::vector<qvoro_rec_node_t> nodes(8);
    // The result may be larger than the eight entries provided, so both loops below are bounded by
    // the count and by the vector's size.
    const int32_t n = qvoro_rec_nodes(file.c_str(), nodes.data(), int32_t(nodes.size()));
    if (n < 0)
        throw Failure(kExitDevice, "cannot read " + file + ": not a recording, or damaged");
    printf("%s: %d stream(s)\n", file.c_str(), n);
    for (int32_t i = 0; i < n && i < int32_t(nodes.size()); ++i) {
        const qvoro_rec_node_t &nd = nodes[size_t(i)];
        // Microseconds to seconds: stamps of 1,000,000 and 3,000,000 give 2.00 s. A stream without
        // frames shows 0.0 instead.
        const double seconds = double(nd.max_timestamp_us - nd.min_timestamp_us) / 1e6;
        if (nd.width)
            printf("  %-10s %6u frame(s)  %ux%u  %s  %.2f s\n", nd.name, nd.frames, nd.width,
                   nd.height, nd.codec, nd.frames ? seconds : 0.0);
        else
            printf("  %-10s (device description)\n", nd.name);
    }
    // Recordings of other writers carry no camera description: they list,
    // but do not replay as a camera.
    bool camera = false;
    for (int32_t i = 0; i < n && i < int32_t(nodes.size()); ++i)
        camera = camera || strcmp(nodes[size_t(i)].name, "Device") == 0;
    if (!camera) {
        printf("no camera description: not replayable as a camera\n");
        // Still a success, since the listing was the task. The library session is opened further
        // down, for recordings that can act as a camera.
        return kExitOk;
    }
    // As a device: what an application replaying it sees.
    Session session(common);
    Camera cam("file://" + file, session);
    const int32_t frames = qvoro_replay_frame_count(cam.dev());
    const uint32_t fps = cam.param_u32(QVORO_PARAM_FRAME_RATE);
    printf("replays as %s (serial %s): %d raw frame(s) at %u frames/s", cam.dev()->product,
           cam.dev()->serial, frames, fps);
    // Guards the division for a recording that reports no frame rate. 90 frames at 30 frames/s
    // show as 3.0 s.
    if (fps)
        printf(", %.1f s", double(frames) / fps);
    printf("\n");
    return kExitOk;
}

} // namespace tool
