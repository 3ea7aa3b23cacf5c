// Exported frame file calls: open and close, save and load.
#include "api/boundary.h"
#include "record/frame_file.h"

using qv::api::guard;

extern "C" {

// Open and close fail with -1 and not 0, because 0 can be a valid file descriptor. The save and
// load calls below use 0 instead, so one check does not fit both groups.
int32_t qvoro_file_open(const char *path, const char *mode) noexcept {
    return guard(__func__, int32_t{-1}, [&] { return qv::frame::file_open(path, mode); });
}

int32_t qvoro_file_close(int32_t fd) noexcept {
    return guard(__func__, int32_t{-1}, [&] { return qv::frame::file_close(fd); });
}

// Save calls work on a descriptor the caller keeps: an exception returns 0 but does not close fd,
// so qvoro_file_close is still due.
int32_t qvoro_frame_save_raw(int32_t fd, int32_t fmt, const uint16_t *raw, int32_t len, int32_t w,
                             int32_t h, int32_t n, const char *tag) noexcept {
    return guard(__func__, int32_t{0},
                 [&] { return qv::frame::save_raw(fd, fmt, raw, len, w, h, n, tag); });
}

int32_t qvoro_frame_save_distance(int32_t fd, int32_t fmt, const float *dist, int32_t len,
                                  int32_t w, int32_t h) noexcept {
    return guard(__func__, int32_t{0},
                 [&] { return qv::frame::save_distance(fd, fmt, dist, len, w, h); });
}

int32_t qvoro_frame_save_gray(int32_t fd, int32_t fmt, const float *gray, int32_t len, int32_t w,
                              int32_t h) noexcept {
    return guard(__func__, int32_t{0},
                 [&] { return qv::frame::save_gray(fd, fmt, gray, len, w, h); });
}

// On an exception guard() replaces only the result. It does not reset dst, the sizes or tag, so
// after a 0 their contents say nothing. Both buffers come with their capacity, cap for dst and
// tag_size for tag.
int32_t qvoro_frame_load_raw(int32_t fd, uint16_t *dst, int32_t cap, int32_t *w, int32_t *h,
                             int32_t *n, char *tag, int32_t tag_size) noexcept {
    return guard(__func__, int32_t{0},
                 [&] { return qv::frame::load_raw(fd, dst, cap, w, h, n, tag, tag_size); });
}

int32_t qvoro_frame_load_distance(int32_t fd, float *dst, int32_t cap, int32_t *w,
                                  int32_t *h) noexcept {
    return guard(__func__, int32_t{0},
                 [&] { return qv::frame::load_distance(fd, dst, cap, w, h); });
}

// Takes no tag or third dimension, just like the distance load.
int32_t qvoro_frame_load_gray(int32_t fd, float *dst, int32_t cap, int32_t *w,
                              int32_t *h) noexcept {
    return guard(__func__, int32_t{0}, [&] { return qv::frame::load_gray(fd, dst, cap, w, h); });
}

} // extern "C"
