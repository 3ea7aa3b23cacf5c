// The logger: one record per logger, a console sink, a file sink and a third
// sink whose threshold is only stored. Console records are written without
// the lock (they may interleave); file records are written whole under it.
#include "base/log.h"
#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Formats log records and hands them to stdout, an optional file and, for the process-wide logger,
// an observer hook. The public writers turn a null logger into g_default_log and meet in
// write_record, which filters through reaches_sink, builds the line and passes it to emit, where
// console and file apply their own thresholds. log_init has to come first, since records are
// dropped until ready is set. log_lib also keeps error records per thread, apart from that
// filtering.
qv_log_t g_default_log;

std::atomic<qv::LogHook> g_hook{nullptr};
std::atomic<void *> g_hook_user{nullptr};
std::mutex g_hook_mu;

constexpr size_t kPrefixMax = 128; // prefix buffer, longer prefixes are cut
constexpr size_t kLineStack = 1024;

qv_log_t *resolve(qv_log_t *log) { return log ? log : &g_default_log; }

// The record's fields are plain C members that other threads may change
// (qv_log_cfg, qv_log_reload) while records are written, so they are read
// and written through atomic references.
template <typename T> T load(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
// Both parameters deduce T, so a literal needs the type spelled out, as in
// store<uint8_t>(log->ready, 1).
template <typename T> void store(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

std::mutex *mutex_of(qv_log_t *log) { return static_cast<std::mutex *>(log->lock); }

// The system call runs once per thread; later records reuse the cached id.
unsigned thread_id() {
    static thread_local unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
    return tid;
}

size_t format_prefix(const qv_log_t *log, const char *tag, char *out) {
    qv_timeval_t now;
    qv::time_now(&now);
    time_t secs = now.sec;
    struct tm tm_local;
    localtime_r(&secs, &tm_local);
    int n = snprintf(out, kPrefixMax, "%04u%02u%02u %02u:%02u:%02u.%03u[%u][%s][%s]",
                     static_cast<unsigned>(tm_local.tm_year + 1900),
                     static_cast<unsigned>(tm_local.tm_mon + 1),
                     static_cast<unsigned>(tm_local.tm_mday), static_cast<unsigned>(tm_local.tm_hour),
                     static_cast<unsigned>(tm_local.tm_min), static_cast<unsigned>(tm_local.tm_sec),
                     static_cast<unsigned>(now.usec / 1000), thread_id(), log->name, tag ? tag : "");
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted, not what fitted: a prefix of 140 characters comes
    // back as 127.
    return static_cast<size_t>(n) < kPrefixMax ? static_cast<size_t>(n) : kPrefixMax - 1;
}

bool reaches_sink(qv_log_t *log, uint32_t level) {
    if (!load(log->ready))
        return false;
    if (level >= load(log->level[0]))
        return true;
    if (load(log->file) && level >= load(log->level[1]))
        return true;
    // The hook ignores the thresholds, so with one set every level has to be formatted.
    return log == &g_default_log && g_hook.load(std::memory_order_relaxed) != nullptr;
}

void emit(qv_log_t *log, uint32_t level, const char *line, size_t len) {
    if (level >= load(log->level[0])) {
        fwrite(line, 1, len, stdout);
        if (load(log->flush[0]))
            fflush(stdout);
    }
    if (level >= load(log->level[1]) && load(log->file)) {
        std::lock_guard<std::mutex> guard(*mutex_of(log));
        // Read again under the lock, because log_reload may have left null here since the check
        // above.
        if (log->file) {
            fwrite(line, 1, len, log->file);
            if (load(log->flush[1]))
                fflush(log->file);
        }
    }
    if (log == &g_default_log && g_hook.load(std::memory_order_acquire)) {
        // Under the hook lock, so that removing the hook waits for records
        // being delivered on other threads.
        std::lock_guard<std::mutex> guard(g_hook_mu);
        // The lock is not recursive, so a hook must not write to the process-wide logger or call
        // set_log_hook.
        if (qv::LogHook hook = g_hook.load(std::memory_order_acquire))
            hook(g_hook_user.load(std::memory_order_acquire), level, line);
    }
}

void write_record(qv_log_t *log, uint32_t level, bool with_prefix, const char *tag,
                  const char *fmt, va_list args) {
    if (!reaches_sink(log, level))
        return;
    char stack[kLineStack];
    size_t prefix_len = with_prefix ? format_prefix(log, tag, stack) : 0;

    va_list again;
    // The first vsnprintf uses up args; formatting a long line again needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(stack + prefix_len, sizeof stack - prefix_len, fmt, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    size_t total = prefix_len + static_cast<size_t>(n);
    // The terminator needs a byte too: a 60-byte prefix and 964 characters make 1024, which no
    // longer fits and takes a heap buffer of 1025.
    if (total < sizeof stack) {
        emit(log, level, stack, total);
    } else if (char *big = static_cast<char *>(malloc(total + 1))) {
        memcpy(big, stack, prefix_len);
        vsnprintf(big + prefix_len, total + 1 - prefix_len, fmt, again);
        emit(log, level, big, total);
        free(big);
    } else {
        emit(log, level, stack, sizeof stack - 1); // cut rather than lose it
    }
    va_end(again);
}

} // namespace

namespace qv {

const char *level_tag(uint32_t level) {
    static const char *const tags[] = {"TRC", "DBG", "INF", "WRN", "ERR"};
    return level < 5 ? tags[level] : "";
}

bool log_enabled(uint32_t level) {
    qv_log_t *log = &g_default_log;
    if (!load(log->ready))
        return false;
    // Has to accept whatever reaches_sink accepts for this logger, because on false QV_LOG skips
    // log_lib for records below error level.
    return level >= load(log->level[0]) || (load(log->file) && level >= load(log->level[1])) ||
           g_hook.load(std::memory_order_relaxed) != nullptr;
}

void set_log_hook(LogHook hook, void *user) {
    std::lock_guard<std::mutex> guard(g_hook_mu);
    // emit delivers under the same lock, so once this returns no call to the previous hook is
    // running and its user data can be released.
    g_hook_user.store(user, std::memory_order_release);
    g_hook.store(hook, std::memory_order_release);
}

} // namespace qv

namespace qv {

qv_log_t *log_init(qv_log_t *log, const char *path, const char *name) {
    log = resolve(log);
    // Wipes the record without releasing anything, so one that is in use needs log_uninit first.
    memset(log, 0, sizeof *log);
    log->level[0] = QV_LOG_WRN;
    log->level[1] = QV_LOG_DBG;
    log->level[2] = QV_LOG_OFF;

    if (path && *path) {
        log->file = fopen(path, "ab");
        if (!log->file) {
            fprintf(stderr, "cannot open file %s for write\n", path);
            memset(log, 0, sizeof *log);
            return nullptr;
        }
        // log_reload reopens the file by this copy, so the caller's string need not outlive the
        // call.
        log->path = strdup(path);
        if (!log->path) {
            fprintf(stderr, "malloc failed\n");
            fclose(log->file);
            memset(log, 0, sizeof *log);
            return nullptr;
        }
    } else {
        log->level[1] = QV_LOG_OFF;
    }

    if (name) {
        strncpy(log->name, name, sizeof log->name - 1);
        log->name[sizeof log->name - 1] = '\0';
    } else {
        strcpy(log->name, "NONE");
    }

    log->lock = new (std::nothrow) std::mutex;
    if (!log->lock) {
        // The record stays unusable; the caller hears of it from the result.
        fprintf(stderr, "malloc failed\n");
        if (log->file)
            fclose(log->file);
        free(log->path);
        memset(log, 0, sizeof *log);
        return nullptr;
    }
    // Comes last, when file, name and lock are in place.
    store<uint8_t>(log->ready, 1);
    return log;
}

int32_t log_uninit(qv_log_t *log) {
    log = resolve(log);
    // Turns new records away before the file and lock go. The lock is deleted below, so no other
    // thread may still be writing. A zeroed record passes through harmlessly, since free and
    // delete accept null.
    store<uint8_t>(log->ready, 0);
    if (log->file)
        fclose(log->file);
    free(log->path);
    delete mutex_of(log);
    memset(log, 0, sizeof *log);
    return 0;
}

qv_log_t *log_default() { return &g_default_log; }

int32_t log_cfg(qv_log_t *log, int32_t target, uint32_t level, bool flush) {
    log = resolve(log);
    if (target < QV_LOG_SINK_CONSOLE || target > QV_LOG_SINK_THIRD)
        return 0;
    store<uint8_t>(log->flush[target], flush ? 1 : 0);
    // Without an open file the level is refused with 0, though the flush flag above has been
    // stored.
    if (target == QV_LOG_SINK_FILE && !load(log->file))
        return 0;
    store(log->level[target], level);
    return 1;
}

void log_write(qv_log_t *log, uint32_t level, const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    write_record(resolve(log), level, true, tag, fmt, args);
    va_end(args);
}

void log_vwrite(qv_log_t *log, uint32_t level, bool no_prefix, const char *tag, const char *fmt,
                va_list args) {
    write_record(resolve(log), level, !no_prefix, tag, fmt, args);
}

void log_write_raw(qv_log_t *log, uint32_t level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    write_record(resolve(log), level, false, nullptr, fmt, args);
    va_end(args);
}

namespace {

thread_local qvoro_error_t t_last_error{};
thread_local int32_t t_next_code = QVORO_FAIL_OTHER;

// The message as the log line carries it after the prefix, without the
// line end.
void record_error(const char *fmt, va_list args) {
    qvoro_error_t &e = t_last_error;
    // The pending code serves one record: QV_LOGE sets it just before logging, and the reset keeps
    // a later plain error line from inheriting it.
    e.code = t_next_code;
    t_next_code = QVORO_FAIL_OTHER;
    int n = vsnprintf(e.text, sizeof e.text, fmt, args);
    // vsnprintf returns the uncut length, so it is limited to what the buffer holds.
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof e.text - 1);
    e.text[len] = '\0';
    while (len > 0 && (e.text[len - 1] == '\n' || e.text[len - 1] == '\r'))
        e.text[--len] = '\0';
}

} // namespace

void log_lib(uint32_t level, const char *tag, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // Done ahead of write_record, so the error is kept even when the logger is not ready or the
    // thresholds drop the line.
    if (level >= QV_LOG_ERR && level < QV_LOG_OFF) {
        va_list again;
        va_copy(again, args);
        record_error(fmt, again);
        va_end(again);
    }
    write_record(&g_default_log, level, true, tag, fmt, args);
    va_end(args);
}

const qvoro_error_t *last_error() { return &t_last_error; }

void clear_last_error() {
    t_last_error.code = QVORO_FAIL_NONE;
    t_last_error.text[0] = '\0';
    t_next_code = QVORO_FAIL_OTHER;
}

void next_error_code(int32_t code) { t_next_code = code; }

void log_reload(qv_log_t *log, bool truncate) {
    log = resolve(log);
    if (!load(log->ready) || !load(log->file))
        return;
    // Written before the lock is taken, because emit locks the same non-recursive mutex for the
    // file sink.
    log_write(log, QV_LOG_DBG, "INTERNAL", "log reload ...\n");
    std::lock_guard<std::mutex> guard(*mutex_of(log));
    if (!log->file)
        return;
    fclose(log->file);
    FILE *reopened = fopen(log->path, truncate ? "wb" : "ab");
    if (!reopened)
        fprintf(stderr, "cannot reopen file %s for write\n", log->path);
    // A failed reopen stores null and so switches the file sink off; log_cfg then refuses its
    // level and another log_reload returns early, so it takes a new log_init to get a file back.
    store(log->file, reopened);
}

} // namespace qv
