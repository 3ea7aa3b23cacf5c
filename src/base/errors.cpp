// Names of the capture error codes.
#include "base/errors.h"

#include "qvoro.h"

namespace qv {

// Turns capture and failure codes into constant names by table lookup, with a range check first
// and "**UNKNOWN**" for a code without a name, so the result is a static string and not null.
const char *error_name(int32_t code) {
    // Indexed by code + 10 over -10 .. 4.
    static const char *const names[] = {
        "QVORO_ERR_CAP_UNKNOWN",     "QVORO_ERR_CAP_EOF", "QVORO_ERR_CAP_ERROR",
        "QVORO_ERR_CAP_STALL",       nullptr,             "QVORO_ERR_CAP_TIMEOUT",
        nullptr,                     "QVORO_ERR_CAP_CANCEL", "QVORO_ERR_CAP_WRONG_STATE",
        nullptr,                     "OK",                nullptr,
        nullptr,                     "QVORO_ERR_CAP_FRAME_DISCARD", "QVORO_ERR_CAP_RECORD",
    };
    static_assert(sizeof names / sizeof names[0] == 15);
    // Code -5 reads index 5, QVORO_ERR_CAP_TIMEOUT; -6 is in range but its entry is null, which
    // the last test catches.
    if (code < -10 || code > 4 || !names[code + 10])
        return "**UNKNOWN**";
    return names[code + 10];
}

const char *fail_name(int32_t code) {
    static const char *const names[] = {
        "QVORO_FAIL_NONE",  "QVORO_FAIL_OTHER", "QVORO_FAIL_ARG",   "QVORO_FAIL_DEVICE",
        "QVORO_FAIL_IO",    "QVORO_FAIL_STATE", "QVORO_FAIL_DATA",  "QVORO_FAIL_NOMEM",
        "QVORO_FAIL_INTERNAL",
    };
    // Breaks the build if QVORO_FAIL_INTERNAL moves without the table following.
    static_assert(sizeof names / sizeof names[0] == QVORO_FAIL_INTERNAL + 1);
    if (code < 0 || code > QVORO_FAIL_INTERNAL)
        return "**UNKNOWN**";
    return names[code];
}

} // namespace qv
