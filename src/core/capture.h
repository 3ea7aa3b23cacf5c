// Inside of the capture engine, shared by its units: the transport event
// handler, the delivery step, start and stop, and the recording hooks.
#pragma once

#include "core/device.h"

#include <cstddef>
#include <cstdint>

namespace qv::cap {

// Transfer events of a capture, on the transport's thread.
void on_capture_event(qvoro_lldev_t *lldev, int32_t event, uint8_t *data, int32_t len, void *user);

// Hands ready frames out on the calling thread: pending errors to on_error,
// frames into pending requests (oldest first) and to on_frame_ready. Stops
// after max_frames frames unless `all`. `epoch` is the device's stop epoch
// when the calling API call began: after a stop since then nothing is
// delivered. Returns the frames handed out.
// `reported`, when given, receives an error code below 0 that the error
// callback was given.
uint32_t deliver(qvoro_dev_t *dev, uint32_t max_frames, bool all, uint32_t epoch,
                 int32_t *reported = nullptr);

// Start and stop with the capture control lock held by the caller.
bool start_locked(qvoro_dev_t *dev);
bool stop_locked(qvoro_dev_t *dev);

// Waits until no delivery step of another thread is in progress.
void wait_deliveries(qv::dev::Device *ll);

// Device close: stops a running capture, wakes every waiter and ends the
// recording.
void close_capture(qvoro_dev_t *dev);

// Frame rate for time-outs: the stored rate, set to 20 when unknown.
int32_t fps_or_default(qv::dev::Device *ll);

// Keeps a report (positive code: the capture goes on) for the error
// callback at the next delivery step; never hides an error that stopped the
// capture.
void report(qv::dev::Device *ll, int32_t code, int32_t data);

} // namespace qv::cap

// Recording of a capture into a replay file (capture_rec.cpp).
namespace qv::rec {

// A recording is open for the capture.
bool active(qvoro_dev_t *dev);

// At capture start, with any of the three switches set: opens the writer
// and writes the device description (logs why it could not).
void capture_started(qvoro_dev_t *dev);
// After a retrieval handed out `frames` raw frames back to back in `buf`
// (null when the caller gave none) of `buf_len` bytes, `info` being the
// first one's.
void frames_delivered(qvoro_dev_t *dev, const qvoro_frame_info_t &info, const uint8_t *buf,
                      size_t buf_len, uint32_t frames);
// After a readout decoded a 16-bit image of `bytes` bytes (kind 1 distance,
// 2 gray), on the reading thread.
void image_decoded(qvoro_dev_t *dev, int32_t kind, const uint16_t *image, uint32_t bytes);
// At stop and close: closes the nodes and the writer.
void capture_stopped(qvoro_dev_t *dev);

} // namespace qv::rec
