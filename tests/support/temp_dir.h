// A scratch directory removed with everything in it at the end of a test;
// optionally the working directory while it lives.
#pragma once

#include <filesystem>
#include <string>

namespace qvtest {

class TempDir {
public:
    explicit TempDir(bool enter = false);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    std::filesystem::path previous_cwd_;
};

std::string read_file(const std::string &path);

} // namespace qvtest
