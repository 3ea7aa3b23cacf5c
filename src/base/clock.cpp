// The wall clock.
#include "base/clock.h"

#include <ctime>

namespace qv {

void time_now(qv_timeval_t *tv) {
    if (!tv)
        return;
    // The realtime clock is the epoch time that mktime(localtime(now)) gives
    // back, without two calendar conversions per call.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->sec = static_cast<int32_t>(ts.tv_sec);
    tv->usec = static_cast<int32_t>(ts.tv_nsec / 1000000) * 1000;
}

} // namespace qv
