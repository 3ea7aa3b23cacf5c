// The error line of the C boundary.
#include "api/boundary.h"

#include <string_view>

namespace qv::api {

void log_exception(const char *fn, const char *what) noexcept {
    const bool oom = std::string_view(what) == "out of memory";
    QV_LOGE(fn, oom ? QVORO_FAIL_NOMEM : QVORO_FAIL_INTERNAL, "[%s] internal error: %s\n", what);
}

} // namespace qv::api
