// Zip extraction on top of libzip.
#include "devdata/zip_extract.h"

#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

namespace qv {

namespace {

// Unpacks an archive entry by entry, in index order, below a directory that must already exist.
// Each name is checked first, then its separators are unified, its parent directories are made,
// and it is written as a file or created as a directory. The callback runs last, once the entry is
// complete on disk. The first failure stops the loop, and entries already extracted stay where
// they are.
constexpr size_t kDirMax = 32767;
constexpr uint32_t kDosDirAttr = 0x10;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Names the archive may use: relative, no drive letter, no ".." part.
bool safe_name(const std::string &name) {
    // The emptiness test must come first, since name[0] and the caller's later name.back() rely on
    // a non-empty name.
    if (name.empty() || is_sep(name[0]) || (name.size() > 1 && name[1] == ':'))
        return false;
    size_t start = 0;
    // Compares whole parts only: "a/../b" is refused at its second part, while "..a" or "a..b"
    // passes. Both separators split, so "a\..\b" is refused too.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !is_sep(name[end]))
            ++end;
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// Creates every directory along `path` (each prefix ending before a
// separator); an existing one is fine.
bool make_parents(const std::string &path, size_t from) {
    for (size_t i = from; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        const std::string dir = path.substr(0, i);
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Copies through a fixed buffer, so the entry's size does not matter for memory. On failure a
// partly written file stays on disk.
bool write_entry(zip_t *za, zip_uint64_t i, const std::string &path) {
    zip_file_t *zf = zip_fopen_index(za, i, 0);
    if (!zf)
        return false;
    FILE *out = fopen(path.c_str(), "wb");
    bool ok = out != nullptr;
    char buf[65536];
    while (ok) {
        const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = fwrite(buf, 1, size_t(n), out) == size_t(n);
    }
    // Closing flushes the last buffered bytes, so its failure counts as a failed write.
    if (out && fclose(out) != 0)
        ok = false;
    zip_fclose(zf);
    return ok;
}

} // namespace

int zip_extract(const char *archive, const char *dir, ZipEntryCb cb, void *arg) {
    if (!archive || !dir || strlen(dir) >= kDirMax)
        return -1;
    int err = 0;
    zip_t *za = zip_open(archive, ZIP_RDONLY, &err);
    if (!za)
        return -1;
    // On this platform the separator is '/'; the archive's '\' count as one.
    std::string base = dir;
    if (base.empty() || !is_sep(base.back()))
        base += '/';
    bool ok = true;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            ok = false;
            break;
        }
        std::string name = st.name;
        if (!safe_name(name)) {
            QV_LOGE("zip_extract", QVORO_FAIL_DATA, "[%s] refused archive entry: %s\n", st.name);
            ok = false;
            break;
        }
        // Runs after safe_name, which understands both separators; make_parents and the directory
        // test below look only for '/'.
        for (char &c : name)
            if (c == '\\')
                c = '/';
        const std::string path = base + name;
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &opsys, &attr);
        // The attribute bit has its directory meaning only for entries made on DOS, hence the
        // check of the originating system.
        const bool is_dir = name.back() == '/' || (opsys == ZIP_OPSYS_DOS && (attr & kDosDirAttr));
        if (!make_parents(path, base.size())) {
            ok = false;
            break;
        }
        if (is_dir) {
            // For a name ending in '/' make_parents has already created this directory, so
            // "already exists" is the usual result here.
            if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
                ok = false;
        } else {
            ok = write_entry(za, zip_uint64_t(i), path);
            if (ok && (st.valid & ZIP_STAT_MTIME)) {
                // Set after write_entry has closed the file, because later writes would change the
                // time again. The result is ignored: a wrong time does not fail the extraction.
                struct utimbuf t{st.mtime, st.mtime};
                utime(path.c_str(), &t);
            }
        }
        if (ok && cb && cb(path.c_str(), arg) < 0)
            ok = false;
    }
    zip_discard(za); // read-only: nothing to write back
    return ok ? 0 : -1;
}

} // namespace qv
