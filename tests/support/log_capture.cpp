/*
 * Collects log records in memory through a hook that carries the capture object as its user
 * pointer. The constructor starts a logger only if none is ready, and the destructor shuts down
 * only one started that way. The hook and the queries share one mutex, so records may arrive from
 * other threads while a test reads.
 */
#include "support/log_capture.h"

#include "base/log.h"

namespace qvtest {

LogCapture::LogCapture() {
    qv_log_t *log = qv_log_default();
    if (!log->ready) {
        // No qvoro_init in this test: a silent console-only logger suffices.
        qv_log_init(nullptr, nullptr, "QV");
        qv_log_cfg(nullptr, QV_LOG_SINK_CONSOLE, QV_LOG_OFF, false);
        owns_logger_ = true;
    }
    qv::set_log_hook(&LogCapture::hook, this);
}

LogCapture::~LogCapture() {
    // Unhook before the shutdown and before the members go, as the hook writes into this object.
    qv::set_log_hook(nullptr, nullptr);
    if (owns_logger_)
        qv_log_uninit(nullptr);
}

void LogCapture::hook(void *user, uint32_t level, const char *line) {
    auto *self = static_cast<LogCapture *>(user);
    std::lock_guard<std::mutex> guard(self->mu_);
    self->lines_.emplace_back(level, line);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<std::string> out;
    for (const auto &entry : lines_)
        out.push_back(entry.second);
    return out;
}

size_t LogCapture::count(const std::string &text) const {
    std::lock_guard<std::mutex> guard(mu_);
    size_t n = 0;
    for (const auto &entry : lines_)
        n += entry.second.find(text) != std::string::npos;
    return n;
}

size_t LogCapture::count(uint32_t level, const std::string &text) const {
    std::lock_guard<std::mutex> guard(mu_);
    size_t n = 0;
    // The level must match exactly; more severe records are not included.
    for (const auto &entry : lines_)
        n += entry.first == level && entry.second.find(text) != std::string::npos;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(mu_);
    lines_.clear();
}

} // namespace qvtest
