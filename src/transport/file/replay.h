// Replay of a recording as a device: what the replay-file transport offers
// beyond the transport table.
#pragma once

#include "qvoro.h"

#include <cstdint>

namespace qv::replay {

// Frames of the open recording's raw-frame node (its seek table, or a scan);
// -1 when `lldev` is not an open replay device.
int64_t frame_count(qvoro_lldev_t *lldev);

// The next frame delivered is frame `index` (0-based). Waits for a frame
// being delivered to finish; the frame information seen last stays. False
// when `lldev` is not an open replay device or there is no such frame.
bool seek(qvoro_lldev_t *lldev, uint32_t index);

} // namespace qv::replay
