// Reads the library's log as a test oracle: while a LogCapture lives, every
// record of the process-wide logger (any level) is kept in memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qvtest {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const;
    // Number of records containing `text`.
    size_t count(const std::string &text) const;
    bool contains(const std::string &text) const { return count(text) > 0; }
    // Records containing `text` at `level`.
    size_t count(uint32_t level, const std::string &text) const;
    void clear();

private:
    static void hook(void *user, uint32_t level, const char *line);
    mutable std::mutex mu_;
    std::vector<std::pair<uint32_t, std::string>> lines_;
    bool owns_logger_ = false;
};

} // namespace qvtest
