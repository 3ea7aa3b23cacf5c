// Exported frame stream parser calls.
#include "api/boundary.h"
#include "stream/stream.h"

using qv::api::guard;
using qv::api::guard_void;

extern "C" {

// Passes each frame stream parser call to its namesake in qv::stream inside a guard, which keeps
// exceptions from crossing the C interface. The value given to guard is the result the caller then
// sees, while calls without a result go through guard_void. No state is kept here; it belongs to
// the qv_stream_t that the caller carries from create to destroy.
qv_stream_t *qv_stream_create(const qv_stream_cfg_t *cfg) noexcept {
    return guard(__func__, static_cast<qv_stream_t *>(nullptr),
                 [&] { return qv::stream::create(cfg); });
}

void qv_stream_destroy(qv_stream_t *s) noexcept {
    guard_void(__func__, [&] { qv::stream::destroy(s); });
}

void qv_stream_set_cfg(qv_stream_t *s, const qv_stream_cfg_t *cfg) noexcept {
    guard_void(__func__, [&] { qv::stream::set_cfg(s, cfg); });
}

qv_stream_cfg_t *qv_stream_get_cfg(qv_stream_t *s, qv_stream_cfg_t *out) noexcept {
    return guard(__func__, static_cast<qv_stream_cfg_t *>(nullptr),
                 [&] { return qv::stream::get_cfg(s, out); });
}

void qv_stream_reset(qv_stream_t *s) noexcept {
    guard_void(__func__, [&] { qv::stream::reset(s); });
}

bool qv_stream_feed_input(qv_stream_t *s, const void *data, int32_t len) noexcept {
    return guard(__func__, false, [&] { return qv::stream::feed_input(s, data, len); });
}

int32_t qv_stream_fetch_frames(qv_stream_t *s, void *buf, size_t buf_len, uint32_t count,
                               qv_stream_finfo_t *info, bool peek) noexcept {
    // A caught exception reads as 0 frames, not as a negative error.
    return guard(__func__, int32_t{0},
                 [&] { return qv::stream::fetch_frames(s, buf, buf_len, count, info, peek); });
}

qv_stream_state_t *qv_stream_get_state(qv_stream_t *s, qv_stream_state_t *out) noexcept {
    return guard(__func__, static_cast<qv_stream_state_t *>(nullptr),
                 [&] { return qv::stream::get_state(s, out); });
}

uint16_t qv_stream_hash16(const void *data, int32_t len, uint16_t seed) noexcept {
    // The fallback is the seed itself, so a hash chained through several calls keeps its earlier
    // value.
    return guard(__func__, seed, [&] { return qv::stream::hash16(data, len, seed); });
}

} // extern "C"
