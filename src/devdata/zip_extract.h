// Extraction of a zip archive into a directory.
#pragma once

namespace qv {

// Called after each entry with its output path; a negative result stops the
// extraction with failure.
using ZipEntryCb = int (*)(const char *path, void *arg);

// Extracts every entry of `archive` into `dir` in archive order: creates
// the directories along each path, writes file entries (modification time
// from the archive) and calls `cb`. An entry named with an absolute path or
// with a ".." component is refused and fails the extraction: nothing is
// written outside `dir`. 0 on success, -1 on any failure.
int zip_extract(const char *archive, const char *dir, ZipEntryCb cb, void *arg);

} // namespace qv
