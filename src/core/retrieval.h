// The retrieval core and the callback pump, run inside an API call.
#pragma once

#include "core/device.h"

#include <cstdint>

namespace qv::cap {

// Takes n frames into buf (see qvoro_cap_get_frames); timeout 0 polls.
// `epoch` is the device's stop epoch when the API call began.
int32_t get_frames(qvoro_dev_t *dev, uint32_t n, void *buf, uint32_t buf_len,
                   qvoro_frame_info_t *info_out, uint32_t timeout_ms, bool all, uint32_t epoch);

// Delivers frames to the callbacks until the capture stops (true) or the
// time-out passes (false; 0 waits without limit).
bool wait(qvoro_dev_t *dev, uint32_t timeout_ms, uint32_t epoch);

} // namespace qv::cap
