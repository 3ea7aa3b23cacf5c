// The path prefix for per-device files, and the directories behind it.
#include "base/paths.h"
#include "base/log.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// Keeps one process-wide path prefix in g_prefix and builds file names from whatever prefix the
// caller passes in. Setting the prefix stores it first and makes the directories afterwards, so a
// failed mkdir still leaves the new prefix in force.
constexpr size_t kPrefixLen = 256;
char g_prefix[kPrefixLen] = "./";

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

int make_dir(const char *path) { return mkdir(path, 0777); }

} // namespace

namespace qv {

void reset_path_prefix() { strcpy(g_prefix, "./"); }

const char *path_prefix() { return g_prefix; }

char *param_file_name(char *buf, size_t len, const char *prefix, uint32_t dev_id) {
    if (buf && len > 0)
        snprintf(buf, len, "%sqvoro_param_%u.bin", prefix ? prefix : "", dev_id);
    return buf;
}

bool param_file_name_fits(size_t len, const char *prefix, uint32_t dev_id) {
    // With a null buffer and size 0, snprintf writes nothing and returns the length the whole name
    // needs, without its NUL.
    const int need = snprintf(nullptr, 0, "%sqvoro_param_%u.bin", prefix ? prefix : "", dev_id);
    return need >= 0 && size_t(need) < len;
}

bool path_under_prefix(std::string *out, size_t len, const char *prefix, const char *name) {
    std::string path = std::string(prefix ? prefix : "") + name;
    // The NUL needs a byte too: len 256 takes at most 255 characters.
    if (path.size() >= len)
        return false;
    *out = std::move(path);
    return true;
}

} // namespace qv

namespace qv {

int32_t path_prefix_set(const char *prefix) {
    if (!prefix)
        return -1;
    // At most 255 characters are kept.
    snprintf(g_prefix, kPrefixLen, "%s", prefix);
    QV_LOGN("qvoro_path_cfg", QV_LOG_DBG, "[%s] PATH_PREIFX: %s\n", g_prefix);

    char work[kPrefixLen];
    memcpy(work, g_prefix, kPrefixLen);
    size_t len = strlen(work);
    if (len > 0 && (work[len - 1] == '/' || work[len - 1] == '\\'))
        work[--len] = '\0';
    if (len == 0)
        return 0;

    // Create each ancestor in turn; failures show up at the final step.
    for (size_t i = 0; i < len; ++i) {
        if (work[i] != '/' && work[i] != '\\')
            continue;
        work[i] = '\0';
        // A leading slash leaves work empty at i 0, so it is skipped. For a/b/c the loop makes a
        // and a/b; the code after it makes a/b/c.
        if (i > 0 && !exists(work))
            make_dir(work);
        work[i] = '/';
    }
    if (!exists(work))
        return make_dir(work);
    return 0;
}

} // namespace qv
