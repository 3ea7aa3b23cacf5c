// The error line of the C boundary.
#include "api/boundary.h"

namespace qv::api {

void log_exception(const char *fn, const char *what) noexcept {
    QV_LOGN(fn, QV_LOG_ERR, "[%s] internal error: %s\n", what);
}

} // namespace qv::api
