// Position of a recording opened as a device.
#include "core/capture_ctl.h"
#include "core/device.h"
#include "stream/stream.h"
#include "transport/file/replay.h"

namespace qv::cap {

int64_t replay_frame_count(qvoro_dev_t *dev) { return qv::replay::frame_count(dev->ll); }

bool replay_seek(qvoro_dev_t *dev, uint32_t index) {
    qv::dev::Device *ll = qv::dev::of(dev);
    // Frames the parser holds were read before the seek: they go, so the
    // next frame handed out is the one asked for.
    return qv::replay::seek(
        dev->ll, index, [](void *s) { qv::stream::reset(static_cast<qv_stream_t *>(s)); },
        ll->stream);
}

} // namespace qv::cap
