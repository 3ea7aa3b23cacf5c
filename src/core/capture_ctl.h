// Capture control of an open device: configuration, start and stop, and the
// retrieval calls with their time-outs. The exported capture calls wrap
// these inside the API counter; the calibration download drives a capture
// session with them directly.
#pragma once

#include "qvoro.h"

#include <cstdint>

namespace qv::cap {

// The lines of a refused configuration change (device closed or capturing).
void config_refused(const char *fn);
void buffer_refused(const char *fn);

bool config_set(qvoro_dev_t *dev, const qvoro_cap_cfg_t *cfg);
bool config_get(qvoro_dev_t *dev, qvoro_cap_cfg_t *cfg);
// The parser's ready list, in frames; refused while capturing.
bool set_buffer(qvoro_dev_t *dev, uint32_t frames);
bool set_on_frame_ready(qvoro_dev_t *dev, qvoro_on_frame_ready_t cb);
bool set_on_error(qvoro_dev_t *dev, qvoro_on_error_t cb);

bool start(qvoro_dev_t *dev);
// Stops under the control lock, then waits for a delivery step in progress
// on another thread.
bool stop(qvoro_dev_t *dev);
bool is_ongoing(qvoro_dev_t *dev);

// n frames back to back into buf, waiting as long as n frames take at the
// device's rate plus two seconds; the first frame's information in *first.
int32_t get_frames_wait(qvoro_dev_t *dev, uint32_t n, void *buf, uint32_t buf_len,
                        qvoro_frame_t *first);
// One frame if one is ready (no wait).
int32_t get_frame_poll(qvoro_dev_t *dev, void *buf, uint32_t buf_len, qvoro_frame_info_t *info);
// One frame, starting and stopping the capture around it when it was idle.
bool snapshot(qvoro_dev_t *dev, void *buf, uint32_t buf_len, qvoro_frame_t *frame);
// Delivers frames to the callbacks until the capture stops or the time-out.
bool wait_frames(qvoro_dev_t *dev, uint32_t timeout_ms);

// A recording opened as a device: its number of raw frames (-1 for another
// device), and a seek to frame `index`, after which the next frame handed
// out is that one (frames received before it are dropped).
int64_t replay_frame_count(qvoro_dev_t *dev);
bool replay_seek(qvoro_dev_t *dev, uint32_t index);

} // namespace qv::cap
