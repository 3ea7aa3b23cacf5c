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
// being delivered to finish, then, with no frame on its way, seeks and runs
// `flush(arg)` (when given) so the caller can drop frames it received from
// before. The frame information seen last stays. False when `lldev` is not
// an open replay device or there is no such frame (nothing flushed).
bool seek(qvoro_lldev_t *lldev, uint32_t index, void (*flush)(void *) = nullptr,
          void *arg = nullptr);

} // namespace qv::replay
