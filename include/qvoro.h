/*
 * libqvoro: host SDK for the qvoro family of USB time-of-flight depth cameras.
 *
 * The one public header. Plain C (C99 and later, C++), fixed-width fields,
 * records passed by pointer. Families appear in the order of the library's
 * subsystems: lifecycle and logging, devices, parameters, capture, readout,
 * converters, stream parser, transports, drivers, image processing,
 * recording and files, device data.
 *
 * Results: most calls return a boolean-like integer (non-zero on success);
 * counting calls return counts; lookups return a pointer or NULL. The reason
 * for a failure is written to the log only.
 *
 * Threads: the library starts no thread of its own except one event thread
 * per open USB device and one replay thread per open recording. Callbacks run
 * on the application's threads, inside the API calls that deliver them.
 */
#ifndef QVORO_H
#define QVORO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdarg.h>

#if defined(__GNUC__)
#define QVORO_API __attribute__((visibility("default")))
#define QVORO_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))
#else
#define QVORO_API
#define QVORO_PRINTF(fmt_idx, first_arg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QVORO_VERSION_MAJOR 1
#define QVORO_VERSION_MINOR 62
#define QVORO_VERSION_PATCH 0
#define QVORO_VERSION_STRING "v1.62.0"

/* ------------------------------------------------------------------------ */
/* Handles and records shared by several families                           */
/* ------------------------------------------------------------------------ */

/* Public device handle (defined with the device family). */
typedef struct qvoro_dev qvoro_dev_t;
/* A raw frame handed to the application (defined with the capture family). */
typedef struct qvoro_frame qvoro_frame_t;

/* Lens parameters of a camera: principal point, focal lengths (pixels), the
 * five distortion coefficients k1 k2 p1 p2 k3, and the image size they are
 * given for. */
typedef struct qvoro_lens_param {
    double cx;
    double cy;
    double fx;
    double fy;
    double dcoeff[5];
    int32_t img_w;
    int32_t img_h;
} qvoro_lens_param_t;

/* Lens record a caller hands to the point-cloud readout. */
typedef struct qvoro_pcl_lens {
    float cx;
    float cy;
    float fx;
    float fy;
    float scale;
} qvoro_pcl_lens_t;

/* Called once per delivered frame, on the application thread inside the
 * retrieval or wait call. `frame` and its data are valid during the call
 * only: copy what must outlive it. */
typedef void (*qvoro_on_frame_ready_t)(qvoro_dev_t *dev, qvoro_frame_t *frame);

/* Called with a pending capture error code (QVORO_ERR_CAP_*) and its data,
 * on the application thread. Returning false stops further delivery. */
typedef bool (*qvoro_on_error_t)(qvoro_dev_t *dev, int32_t err, int32_t data);

/* ------------------------------------------------------------------------ */
/* Library lifecycle, logging and paths                                     */
/* ------------------------------------------------------------------------ */

/* Log levels; a record reaches a sink when its level is at least the sink's
 * threshold, so QV_LOG_OFF silences a sink. */
#define QV_LOG_TRC 0u
#define QV_LOG_DBG 1u
#define QV_LOG_INF 2u
#define QV_LOG_WRN 3u
#define QV_LOG_ERR 4u
#define QV_LOG_OFF 5u

/* Sinks of a logger, the targets of qv_log_cfg(). */
#define QV_LOG_SINK_CONSOLE 0
#define QV_LOG_SINK_FILE 1
#define QV_LOG_SINK_THIRD 2

/* A logger. One is process-wide (qv_log_default()) and used by the whole
 * library; an application may create more with the same line format. The
 * caller owns the record; qv_log_init fills it and qv_log_uninit clears it. */
typedef struct qv_log {
    FILE *file;        /* log file opened for appending, or NULL */
    char *path;        /* owned copy of the file path, for qv_log_reload */
    char name[32];     /* printed in every line prefix; "NONE" without a name */
    uint32_t level[3]; /* thresholds: console, file, third sink (stored only) */
    uint8_t flush[3];  /* flush after every record, per sink */
    uint8_t ready;     /* output calls on a record without it do nothing */
    void *lock;        /* owned mutex: file output and local-time conversion */
} qv_log_t;

/* Wall-clock time: seconds since the epoch and microseconds, with
 * millisecond resolution. */
typedef struct qv_timeval {
    int32_t sec;
    int32_t usec;
} qv_timeval_t;

/* Capture error codes: passed to the error callback, returned by the frame
 * retrieval calls and reported by the transports as transfer events. */
#define QVORO_ERR_CAP_UNKNOWN (-10)
#define QVORO_ERR_CAP_EOF (-9)
#define QVORO_ERR_CAP_ERROR (-8)
#define QVORO_ERR_CAP_STALL (-7)
#define QVORO_ERR_CAP_TIMEOUT (-5)
#define QVORO_ERR_CAP_CANCEL (-3)
#define QVORO_ERR_CAP_WRONG_STATE (-2)
#define QVORO_ERR_OK 0
#define QVORO_ERR_CAP_FRAME_DISCARD 3

/* Initialises `log` (any record; NULL means the process-wide logger) with
 * thresholds {3, 1, 5}, opening `path` for appending when given (file
 * threshold 5 otherwise). At most 31 characters of `name` are kept ("NONE"
 * when NULL). Returns `log`, or NULL when the file or mutex cannot be made. */
QVORO_API qv_log_t *qv_log_init(qv_log_t *log, const char *path, const char *name);
/* Closes the file, frees what the record owns and clears it. Returns 0. */
QVORO_API int32_t qv_log_uninit(qv_log_t *log);
/* The process-wide logger record. */
QVORO_API qv_log_t *qv_log_default(void);
/* Sets the flush flag, then the threshold of one sink (0 console, 1 file,
 * 2 third). The file threshold is stored only while a file is open. Returns
 * 1 on success, 0 for an unknown target or a file target without a file. */
QVORO_API int32_t qv_log_cfg(qv_log_t *log, int32_t target, uint32_t level, bool flush);
/* One record with the line prefix
 * "YYYYMMDD hh:mm:ss.mmm[thread][name][tag]" followed by the message.
 * File records are never interleaved; console records may be. */
QVORO_API void qv_log(qv_log_t *log, uint32_t level, const char *tag, const char *fmt, ...)
    QVORO_PRINTF(4, 5);
/* As qv_log with an argument list; `no_prefix` leaves the prefix out. */
QVORO_API void qv_log_ex(qv_log_t *log, uint32_t level, bool no_prefix, const char *tag,
                         const char *fmt, va_list args);
/* The formatted text alone, under the same sink rules. */
QVORO_API void qv_log_raw(qv_log_t *log, uint32_t level, const char *fmt, ...)
    QVORO_PRINTF(3, 4);
/* Re-opens the log file (for log rotation): truncated when `truncate`,
 * appended otherwise. Safe against concurrent logging. Without an open
 * file it does nothing; when the file cannot be re-opened, file output
 * stops and console output continues. */
QVORO_API void qv_log_reload(qv_log_t *log, bool truncate);

/* Starts the library: the process-wide logger "QV" writing to `log_path`
 * (NULL or "" gives "qvoro_YYYYMMDD.log" in the working directory), the
 * transports and the library colour map. Call once, from one thread, before
 * anything else; a second call does nothing. */
QVORO_API void qvoro_init(const char *log_path);
/* Undoes qvoro_init in reverse. Call once, after all other use. */
QVORO_API void qvoro_uninit(void);
/* Thresholds of the library's console and file sinks and the verbosity of
 * the USB stack. */
QVORO_API void qvoro_log_cfg(uint32_t console_level, uint32_t file_level, uint32_t usb_level);
/* Sets the path prefix under which per-device files live (kept to 255
 * characters; give it with a trailing '/') and creates its directories.
 * Returns the result of the last directory creation, 0 when it existed. */
QVORO_API int32_t qvoro_path_cfg(const char *prefix);
/* The path prefix, "./" by default. */
QVORO_API const char *qvoro_path_get(void);
/* Static name of a capture error code, "**UNKNOWN**" for any other value. */
QVORO_API const char *qvoro_error_name(int32_t code);
/* Wall-clock now, millisecond resolution. */
QVORO_API void qv_time_now(qv_timeval_t *tv);

/* ------------------------------------------------------------------------ */
/* Pixel format conversion                                                  */
/* ------------------------------------------------------------------------ */
/* Element-wise over n elements (n <= 0 converts nothing). Source and
 * destination are distinct, except that qv_conv_u16_f32 may convert in place
 * with the samples in the back half of the output buffer. Float products are
 * single precision; float-to-integer conversion truncates toward zero, gives
 * 0x80000000 outside the int32 range (and for NaN), and wraps to the
 * destination width without saturating. */

/* dst[i] = low 8 bits of (src[i] >> shift), shift 0..31. */
QVORO_API void qv_conv_u16_u8(uint8_t *dst, const uint16_t *src, int32_t n, uint8_t shift);
/* dst[i] = (float)src[i] * scale. */
QVORO_API void qv_conv_u16_f32(float *dst, const uint16_t *src, int32_t n, float scale);
/* dst[i] = src[i] * (scale & 0xFFFF), 32-bit product. */
QVORO_API void qv_conv_u16_u32(uint32_t *dst, const uint16_t *src, int32_t n, uint32_t scale);
/* dst[i] = low 8 bits of trunc(src[i] * scale). */
QVORO_API void qv_conv_f32_u8(uint8_t *dst, const float *src, int32_t n, float scale);
/* dst[i] = low 16 bits of trunc(src[i] * scale). */
QVORO_API void qv_conv_f32_u16(uint16_t *dst, const float *src, int32_t n, float scale);
/* dst[i] = low 16 bits of trunc(src[i] * scale), zero-extended. */
QVORO_API void qv_conv_f32_u32(uint32_t *dst, const float *src, int32_t n, float scale);

/* ------------------------------------------------------------------------ */
/* Frame stream parser                                                      */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Transports                                                               */
/* ------------------------------------------------------------------------ */

/* Transport start-up and shut-down, run inside qvoro_init / qvoro_uninit. */
QVORO_API bool qvoro_ll_init(void);
QVORO_API void qvoro_ll_uninit(void);
/* Verbosity of the USB stack. */
QVORO_API void qvoro_ll_set_debug(uint32_t level);

/* ------------------------------------------------------------------------ */
/* Devices, parameters and registers                                        */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Capture and frame retrieval                                              */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Frame readout                                                            */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Sensor drivers                                                           */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Image processing: filters                                                */
/* ------------------------------------------------------------------------ */
/* Images are width x height samples, row-major, rows packed. Neighbourhood
 * filters replicate the border: a neighbour outside the image is read at the
 * nearest position inside it. No sample value is special here (0 and the
 * reserved distance codes are filtered like any value) except in the hole
 * fills. The functions are reentrant and run on the caller's thread; on a
 * bad size or argument they log the reason and leave dst untouched. Unless
 * a function says otherwise dst and src must not overlap. Running out of
 * memory inside a filter ends the process (exit status -3). */

/* Exact median of the 3 x 3 / 5 x 5 window; width and height >= 2. */
QVORO_API void qv_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
QVORO_API void qv_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height);
/* Exact median of the kernel x kernel window. Kernel 3 and 5 are the fixed
 * variants above; any other kernel must be odd, >= 3 and below twice the
 * width and twice the height. Allocates its working list per call. */
QVORO_API void qv_median2d_u16(uint16_t *dst, const uint16_t *src, int width, int height, int kernel);

/* 3 x 3 binomial (1 2 1 / 2 4 2 / 1 2 1) / 16, floored; width, height >= 2. */
QVORO_API void qv_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
/* Recursive (third-order IIR) Gaussian: cost independent of sigma, edges
 * continued with the edge sample, single precision. dst may equal src.
 * Sigma below 0.5 (or NaN) filters as sigma 0.5. Sizes below 1 (or null
 * buffers) do nothing. Allocates its work buffers per call. */
QVORO_API void qv_gauss2d_iir_f32(float *dst, const float *src, int width, int height, float sigma);
/* The same on 16-bit samples; results truncated toward zero. */
QVORO_API void qv_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int width, int height, float sigma);
/* Size-checking forms (heights before widths): refuse, with a log line,
 * images of different sizes. */
QVORO_API void qvalgo_gauss2d_iir_f32(float *dst, int dst_height, int dst_width, const float *src,
                                     int src_height, int src_width, float sigma);
QVORO_API void qvalgo_gauss2d_iir_u16(uint16_t *dst, int dst_height, int dst_width, const uint16_t *src,
                                     int src_height, int src_width, float sigma);

/* Recursive edge-preserving (bilateral) filter. The caller owns the record;
 * qv_bpf2d_iir_init allocates its buffers for one image size, uninit frees
 * them. One state serves one call at a time. */
typedef struct qv_bpf2d_iir {
    uint32_t width;        /* image size the state was built for */
    uint32_t height;
    float sigma_spatial;   /* spatial extent, relative to the image size */
    float sigma_range;     /* range extent, relative to range_max - range_min */
    float range_min;       /* sample differences up to this weigh 1 */
    float range_max;       /* differences from this on get the last weight */
    float *range_table;    /* count weights, owned */
    uint32_t count;        /* range_max - range_min + 1 */
    float alpha_h;         /* spatial decay per pixel along rows */
    float alpha_v;         /* spatial decay per pixel along columns */
    uint16_t *output;      /* destination of the call in progress */
    float *row_num;        /* width x height, owned: row-pass numerators */
    float *row_den;        /* width x height, owned: row-pass denominators */
    float *line_buf[6];    /* scratch lines, 32 x max(width, height) floats each, owned */
} qv_bpf2d_iir_t;

/* Clears *state and builds it for width x height (each at most 40960) and
 * range_min <= range_max. Returns 1 when ready, 0 on failure (nothing left
 * allocated). */
QVORO_API int qv_bpf2d_iir_init(qv_bpf2d_iir_t *state, uint32_t width, uint32_t height,
                                float sigma_spatial, float sigma_range, uint16_t range_min,
                                uint16_t range_max);
/* Filters src into dst; width and height must be the state's. */
QVORO_API void qv_bpf2d_iir(qv_bpf2d_iir_t *state, uint16_t *dst, const uint16_t *src, int width, int height);
/* Frees the state's buffers; null, repeated or after a failed init: harmless. */
QVORO_API void qv_bpf2d_iir_uninit(qv_bpf2d_iir_t *state);

/* Floor of the mean of the eight neighbours (centre excluded). */
QVORO_API void qv_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height);
/* Flying pixels: a pixel whose Sobel response on the quartered samples,
 * squared (modulo 2^32), exceeds threshold >> 4 becomes 0; others are kept. */
QVORO_API void qv_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, uint32_t threshold);
/* Hole fills. A hole is a sample that is <= 0 read as signed 16-bit (0 and
 * every value >= 32768). A hole takes the signed maximum of its 8 (3 x 3) or
 * 24 (5 x 5) neighbours; other samples are copied. With in_place != 0, src
 * is first copied to dst and dst is filtered in raster order, so filled
 * values feed later pixels (dst and src may then be the same buffer). */
QVORO_API void qv_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, int in_place);
QVORO_API void qv_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height, int in_place);
/* One raster pass giving each hole the value of its nearest already known
 * neighbour (smallest label, ties: top-left, top-right, left, right,
 * bottom-left, bottom-right, top, bottom). dst may equal src. Allocates a
 * label image per call. */
QVORO_API void qv_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int width, int height);


/* ------------------------------------------------------------------------ */
/* Image processing: lens undistortion, colour maps, math                   */
/* ------------------------------------------------------------------------ */

/* Lens undistortion map: for every output pixel the index of the source
 * pixel it shows (nearest neighbour), or -1 where no source pixel lands.
 * The caller provides the record (zeroed or released); qv_calib_len_init_map
 * allocates the map, qv_calib_len_uninit_map frees it. */
typedef struct qv_len_map {
    int32_t *map;   /* width x height source indices, row-major; owned */
    int32_t size;   /* number of entries in `map` */
    int32_t width;  /* image width the map is built for */
    int32_t height; /* image height the map is built for */
    struct {
        int32_t x, y, width, height;
    } roi;          /* rectangle inside the undistorted outline, output pixels */
    bool inited;    /* a map is present and owned */
} qv_len_map_t;

/* Builds the map of `lens` (size lens->img_w x lens->img_h) into a record
 * without a map. The new camera keeps the whole source image visible. Returns
 * the number of map entries; with a size <= 0 the map is empty (and inited).
 * When memory runs out the record claims no map (inited false, size 0). */
QVORO_API int32_t qv_calib_len_init_map(qv_len_map_t *map, const qvoro_lens_param_t *lens);
/* Releases a present map, then builds anew as qv_calib_len_init_map. */
QVORO_API int32_t qv_calib_len_update_map(qv_len_map_t *map, const qvoro_lens_param_t *lens);
/* Frees a present map; on a record without one it does nothing. */
QVORO_API void qv_calib_len_uninit_map(qv_len_map_t *map);
/* dst[i] = src[map[i]], or `invalid` where the map has no source pixel, for
 * the first min(dst_len, map size) pixels. src and dst are distinct. Returns
 * 1, or 0 (dst untouched, logged) when src_w x src_h is not the map's size.
 * Any number of undistortions may share one map, but not while it is
 * rebuilt. */
QVORO_API int32_t qv_calib_len_undistort_u16(const qv_len_map_t *map, uint16_t *dst,
                                             int32_t dst_len, const uint16_t *src,
                                             int32_t src_w, int32_t src_h, int32_t invalid);
QVORO_API int32_t qv_calib_len_undistort_f32(const qv_len_map_t *map, float *dst,
                                             int32_t dst_len, const float *src, int32_t src_w,
                                             int32_t src_h, float invalid);

/* A colour map: a palette from dark red (near) through yellow and cyan to
 * dark blue (far) spread over the range (min, max] millimetres. Colour
 * words hold red in bits 0-7, green 8-15, blue 16-23. The reserved distance
 * 65300 is black, 65400 0x8000FF and 65500 0xFF0EA9. The caller
 * provides the record; qv_cmap_init allocates the palette, qv_cmap_uninit
 * frees it. A record whose palette could not be allocated (count 0) colours
 * everything black. Operations on a record take no lock. */
typedef struct qv_cmap {
    int32_t count;     /* palette entries */
    int32_t min;       /* range, millimetres: exclusive for colours, */
    int32_t max;       /* inclusive for gray; max inclusive for both */
    float scale;       /* palette entries per millimetre */
    float gray_scale;  /* gray levels per millimetre */
    uint32_t *palette; /* `count` colour words; owned */
} qv_cmap_t;

/* Builds a palette of `count` entries with the range 0..4000 mm. */
QVORO_API void qv_cmap_init(qv_cmap_t *cmap, int32_t count);
/* Frees the palette; the record colours black until initialised again. */
QVORO_API void qv_cmap_uninit(qv_cmap_t *cmap);
/* Range in millimetres (either order). Equal ends keep the previous range
 * and set the scales to `count` and 255. */
QVORO_API void qv_cmap_set_range(qv_cmap_t *cmap, int32_t range_min, int32_t range_max);
/* Colour of a distance: black outside (min, max] and for 65300; the far end
 * of the range is dark blue, the near end dark red. */
QVORO_API uint32_t qv_cmap_get_color(const qv_cmap_t *cmap, int32_t value);
/* Gray word of a distance: 0 below min, white above max, linear between. */
QVORO_API uint32_t qv_cmap_get_gray(const qv_cmap_t *cmap, int32_t value);

/* Output layouts of the image converters. */
#define QVORO_CMAP_OUTFMT_RGB 0   /* 3 bytes: R, G, B */
#define QVORO_CMAP_OUTFMT_RGB32 1 /* 4 bytes: R, G, B, 0 */
#define QVORO_CMAP_OUTFMT_BGR 2   /* 3 bytes: B, G, R */

/* Colours a distance image with the library colour map (built by qvoro_init)
 * after setting its range, which stays in force for later calls and for the
 * coloured point cloud. Writes min(src_len, dst_len / bytes per pixel)
 * pixels and returns that count; 0 for an unknown outfmt. Concurrent calls
 * each colour with their own range; the range left in force is the last
 * call's. */
QVORO_API int32_t qvoro_cmap_dist_u16_to_RGB(uint8_t *dst, int32_t dst_len, const uint16_t *src,
                                             int32_t src_len, int32_t outfmt, uint16_t range_min,
                                             uint16_t range_max);
/* The same for metres (range in metres too). */
QVORO_API int32_t qvoro_cmap_dist_f32_to_RGB(uint8_t *dst, int32_t dst_len, const float *src,
                                             int32_t src_len, int32_t outfmt, float range_min,
                                             float range_max);
/* Same as qvoro_cmap_dist_f32_to_RGB. */
QVORO_API int32_t qvoro_cmap_float(uint8_t *dst, int32_t dst_len, const float *src,
                                   int32_t src_len, int32_t outfmt, float range_min,
                                   float range_max);
/* Gray image to one byte per pixel, the mean valid sample (below 32768) at
 * 128 when balance is 640; larger balances brighten. Writes src_len bytes:
 * dst must hold them (dst_len is not consulted). Returns src_len. */
QVORO_API int32_t qvoro_cmap_gray_u16_to_IR(uint8_t *dst, int32_t dst_len, const uint16_t *src,
                                            int32_t src_len, int32_t balance);
QVORO_API int32_t qvoro_cmap_gray_f32_to_IR(uint8_t *dst, int32_t dst_len, const float *src,
                                            int32_t src_len, int32_t balance);

/* Fits y = slope * x + intercept with exact integer sums. n < 1 gives NaN
 * results; equal x give NaN slope and intercept, equal y a NaN r2. `r2`
 * (coefficient of determination) may be NULL. */
QVORO_API void qv_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int32_t n,
                                      float *slope, float *intercept, float *r2);
/* Weighted (w may be NULL) least-squares polynomial: coef[j] is the factor of
 * x^j, j < order. Needs n >= order distinct x; otherwise, and for n < 1, the
 * coefficients and r2 are NaN. Allocates per call. */
QVORO_API void qv_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w,
                                          int32_t n, float *coef, int32_t order, float *r2);
/* Prints an arctangent table of `count` entries as C source to stdout.
 * Returns the result of writing the closing line. */
QVORO_API int32_t qv_math_lut_print_arctan2(int32_t count);

/* atan2(i, 4095) in phase units (32768 per turn), i = 0..4095. */
#define ARCTAN2_LUT_NUM 4096
QVORO_API extern const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM];

/* ------------------------------------------------------------------------ */
/* Frame files and recordings                                               */
/* ------------------------------------------------------------------------ */

/* Frame files: one text header line ("QV_DIST,U16,640,480\n" and the like)
 * followed by little-endian samples, frame after frame. A save or load at
 * file offset 0 handles the header; elsewhere it handles data only. Each open
 * file remembers the geometry of the header last loaded from it until
 * qvoro_file_close. */

/* Sample formats of the save functions. */
#define QVORO_FRAME_SAVE_F32 0
#define QVORO_FRAME_SAVE_U32 1
#define QVORO_FRAME_SAVE_U16 2
#define QVORO_FRAME_SAVE_U8 3

/* Opens `path` with an fopen-style mode ("r", "w", "a", with "+", "b", "x").
 * Returns a file descriptor, or -1. */
QVORO_API int32_t qvoro_file_open(const char *path, const char *mode);
/* Closes the descriptor and forgets its remembered header. Returns the
 * close result (0 on success). */
QVORO_API int32_t qvoro_file_close(int32_t fd);

/* Saves `len` raw samples (any whole number of w x h x n frames) as U16 or
 * U32. `tag` is one word naming the frame kind; an empty tag makes a file
 * that cannot be loaded. Returns 1, or 0 (logged; nothing written for bad
 * arguments or formats). */
QVORO_API int32_t qvoro_frame_save_raw(int32_t fd, int32_t fmt, const uint16_t *raw, int32_t len,
                                       int32_t w, int32_t h, int32_t n, const char *tag);
/* Saves the whole w x h frames among `len` distances (metres) as F32, or as
 * millimetres U32 / U16 (truncated, wrapping). Returns 1 or 0. */
QVORO_API int32_t qvoro_frame_save_distance(int32_t fd, int32_t fmt, const float *dist,
                                            int32_t len, int32_t w, int32_t h);
/* Saves at most one w x h gray frame as U16 or U8 (truncated, wrapping).
 * Returns 1 or 0. */
QVORO_API int32_t qvoro_frame_save_gray(int32_t fd, int32_t fmt, const float *gray, int32_t len,
                                        int32_t w, int32_t h);

/* Loads the next frame: the whole frame is consumed from the file and
 * min(cap, frame samples) samples are delivered. Returns that count, or 0 on
 * a bad header, a truncated frame (both logged) or the end of the file. Out
 * parameters may be NULL. The raw tag is delivered (NUL-terminated, cut to
 * tag_size) only by the call that parsed the header, empty otherwise. */
QVORO_API int32_t qvoro_frame_load_raw(int32_t fd, uint16_t *dst, int32_t cap, int32_t *w,
                                       int32_t *h, int32_t *n, char *tag, int32_t tag_size);
/* Distances in metres (U32 and U16 files are divided by 1000). */
QVORO_API int32_t qvoro_frame_load_distance(int32_t fd, float *dst, int32_t cap, int32_t *w,
                                            int32_t *h);
QVORO_API int32_t qvoro_frame_load_gray(int32_t fd, float *dst, int32_t cap, int32_t *w,
                                        int32_t *h);

/* ------------------------------------------------------------------------ */
/* Device data: calibration files, download, data and firmware transfer     */
/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* QVORO_H */
