// Frame files, as the exported qvoro_file_* and qvoro_frame_save_* /
// qvoro_frame_load_* calls use them. See qvoro.h for what each does.
#pragma once

#include <cstdint>

namespace qv::frame {

int32_t file_open(const char *path, const char *mode);
int32_t file_close(int32_t fd);

int32_t save_raw(int32_t fd, int32_t fmt, const uint16_t *raw, int32_t len, int32_t w, int32_t h,
                 int32_t n, const char *tag);
int32_t save_distance(int32_t fd, int32_t fmt, const float *dist, int32_t len, int32_t w,
                      int32_t h);
int32_t save_gray(int32_t fd, int32_t fmt, const float *gray, int32_t len, int32_t w, int32_t h);

int32_t load_raw(int32_t fd, uint16_t *dst, int32_t cap, int32_t *w, int32_t *h, int32_t *n,
                 char *tag, int32_t tag_size);
int32_t load_distance(int32_t fd, float *dst, int32_t cap, int32_t *w, int32_t *h);
int32_t load_gray(int32_t fd, float *dst, int32_t cap, int32_t *w, int32_t *h);

} // namespace qv::frame
