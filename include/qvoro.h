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

/* Rebuilds checked frames from a camera's segmented bulk stream. The stream
 * is a sequence of segments, each a 36-byte header followed by payload; the
 * bytes may arrive in chunks of any size. Complete frames wait in a bounded
 * ready list (the oldest are dropped when it is full); broken frames are
 * dropped, counted in qv_stream_state_t and logged. Nothing is reported to
 * the caller as an error.
 *
 * Threads: one thread feeds (and resets); any number of threads may fetch
 * and read the statistics at the same time. qv_stream_reset must not run
 * concurrently with qv_stream_feed_input. No call blocks except on the
 * parser's short internal lock. */

/* Bytes FB 98 on the wire. */
#define QV_STREAM_SYNC 0x98FBu
#define QV_STREAM_HDR_SIZE 36
/* Accepted ranges of the header fields. */
#define QV_STREAM_LEN_MAX 0x2FFFFFu
#define QV_STREAM_FRLEN_MAX 0x7FFFFFFu
#define QV_STREAM_FRFMT_LIMIT 0x2000u
/* flags0: this segment starts a frame. flags1: dsum is to be verified. */
#define QV_STREAM_FLAG0_FRAME_START 0x01u
#define QV_STREAM_FLAG1_DSUM 0x01u
/* Ready-list size of a parser created without a configuration. */
#define QV_STREAM_MAX_FRAMES_DEFAULT 10u

/* Segment header; on the wire 36 bytes, all fields little-endian, in this
 * order and at these offsets. */
typedef struct qv_stream_hdr {
    uint16_t sync;   /* QV_STREAM_SYNC */
    uint16_t sidx;   /* segment index, +1 (mod 65536) per segment of a frame */
    uint32_t len;    /* payload bytes after the header, 1 .. QV_STREAM_LEN_MAX */
    uint32_t frlen;  /* bytes per frame, 1 .. QV_STREAM_FRLEN_MAX */
    uint16_t fridx;  /* index of the (first) frame the payload carries */
    uint16_t frfmt;  /* frame format, below QV_STREAM_FRFMT_LIMIT */
    uint32_t attr0;  /* attribute words, handed on with the frame */
    uint32_t attr1;
    uint32_t attr2;
    uint32_t dsum;   /* wrap-around sum of the payload's little-endian u32 words */
    uint8_t flags0;  /* QV_STREAM_FLAG0_FRAME_START */
    uint8_t flags1;  /* QV_STREAM_FLAG1_DSUM */
    uint16_t hsum;   /* qv_stream_hash16 of bytes 0..33, seed 0 */
} qv_stream_hdr_t;

typedef struct qv_stream_cfg {
    uint32_t max_frames; /* frames kept in the ready list; 0 keeps none */
} qv_stream_cfg_t;

/* Statistics, ten u32 words. Counters wrap around. */
typedef struct qv_stream_state {
    uint32_t frames_assembled; /* frames whose last byte arrived */
    uint32_t frames_moved;     /* frames moved to the ready list */
    uint32_t frames_discarded; /* incomplete frames thrown away */
    uint32_t frames_dropped;   /* ready frames dropped because the list was full */
    uint32_t frames_ready;     /* frames now in the ready list */
    uint32_t rsv5;             /* always 0 */
    uint32_t bytes_skipped;    /* bytes before found headers + of discarded and dropped frames */
    uint32_t rsv7;             /* always 0 */
    uint32_t reset_sec;        /* time of the last reset (qv_time_now) */
    uint32_t reset_usec;
} qv_stream_state_t;

/* What travels with each fetched frame (20 bytes). */
typedef struct qv_stream_finfo {
    uint32_t frlen;
    uint16_t fridx;
    uint16_t frfmt;
    uint32_t attr0;
    uint32_t attr1;
    uint32_t attr2;
} qv_stream_finfo_t;

typedef struct qv_stream qv_stream_t;

/* A new parser with `cfg` (NULL: QV_STREAM_MAX_FRAMES_DEFAULT frames), or
 * NULL when memory is short. The caller owns it; free with
 * qv_stream_destroy. */
QVORO_API qv_stream_t *qv_stream_create(const qv_stream_cfg_t *cfg);
/* Frees the parser and every frame it holds. NULL is ignored. */
QVORO_API void qv_stream_destroy(qv_stream_t *s);
/* A new ready-list size; it takes effect at the next feed. */
QVORO_API void qv_stream_set_cfg(qv_stream_t *s, const qv_stream_cfg_t *cfg);
/* Copies the configuration to `out`; returns `out` (NULL on NULL args). */
QVORO_API qv_stream_cfg_t *qv_stream_get_cfg(qv_stream_t *s, qv_stream_cfg_t *out);
/* Drops every held frame and any partial header, zeroes the statistics and
 * stamps the reset time. A parser skipping up to the next frame start keeps
 * doing so. Not concurrently with a feed. */
QVORO_API void qv_stream_reset(qv_stream_t *s);
/* Parses the next `len` bytes of the stream (copied as needed; `data` is
 * not kept). Returns true when at least one frame is ready afterwards. */
QVORO_API bool qv_stream_feed_input(qv_stream_t *s, const void *data, int32_t len);
/* Takes up to `count` ready frames, oldest first, and copies their data back
 * to back into `buf`, each cut to the space left (nothing is copied when
 * `buf` is NULL or `buf_len` is 0). `info`, when not NULL, receives the
 * information of the first frame. With `peek` the frames stay ready.
 * Returns the number of frames taken (or, with `peek`, looked at): at most
 * min(count, frames ready); 0 on NULL `s`. */
QVORO_API int32_t qv_stream_fetch_frames(qv_stream_t *s, void *buf, size_t buf_len, uint32_t count,
                                         qv_stream_finfo_t *info, bool peek);
/* A consistent copy of the statistics in `out`; returns `out`. */
QVORO_API qv_stream_state_t *qv_stream_get_state(qv_stream_t *s, qv_stream_state_t *out);
/* Fletcher-16 of `len` bytes continuing from `seed` (high byte sum2, low
 * byte sum1); seed 0 gives the plain Fletcher-16 ("abc" -> 0x4C27). For
 * len <= 0 the seed comes back unchanged. */
QVORO_API uint16_t qv_stream_hash16(const void *data, int32_t len, uint16_t seed);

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

/* ------------------------------------------------------------------------ */
/* Image processing: lens undistortion, colour maps, math                   */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Frame files and recordings                                               */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Device data: calibration files, download, data and firmware transfer     */
/* ------------------------------------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* QVORO_H */
