// Names of the capture error codes.
#pragma once

#include <cstdint>

namespace qv {

// "QVORO_ERR_CAP_TIMEOUT" and the others; "**UNKNOWN**" for any other code.
const char *error_name(int32_t code);

// "QVORO_FAIL_IO" and the others; "**UNKNOWN**" for any other code.
const char *fail_name(int32_t code);

} // namespace qv
