// The frame stream parser's operations, as the device room and the exported
// qv_stream_* calls use them. See qvoro.h for what each does.
#pragma once

#include "qvoro.h"

#include <cstddef>
#include <cstdint>

namespace qv::stream {

// Null when memory runs out.
qv_stream_t *create(const qv_stream_cfg_t *cfg);
void destroy(qv_stream_t *s);
void set_cfg(qv_stream_t *s, const qv_stream_cfg_t *cfg);
qv_stream_cfg_t *get_cfg(qv_stream_t *s, qv_stream_cfg_t *out);
void reset(qv_stream_t *s);
// Fed on the transport's thread: a frame that finds no memory is dropped,
// nothing throws.
bool feed_input(qv_stream_t *s, const void *data, int32_t len);
int32_t fetch_frames(qv_stream_t *s, void *buf, size_t buf_len, uint32_t count,
                     qv_stream_finfo_t *info, bool peek);
qv_stream_state_t *get_state(qv_stream_t *s, qv_stream_state_t *out);

// Fletcher-16 of `len` bytes continuing from `seed`.
uint16_t hash16(const void *data, int32_t len, uint16_t seed);

} // namespace qv::stream
