// The wall clock every log line and frame time stamp reads.
#pragma once

#include "qvoro.h"

namespace qv {

// Seconds since the epoch and microseconds, with millisecond resolution.
void time_now(qv_timeval_t *tv);

} // namespace qv
