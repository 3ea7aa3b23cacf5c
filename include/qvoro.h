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
 * for a failure is written to the log and kept for the calling thread:
 * qvoro_last_error() (lifecycle family).
 *
 * Threads: the library starts no thread of its own except one event thread
 * per open USB device and one replay thread per open recording. Callbacks run
 * on the application's threads, inside the API calls that deliver them.
 * Each family below opens with its thread rules: which calls may run on
 * several threads at once, which may be called from the capture callbacks
 * (on_frame_ready, on_error) and during a capture. Unless a family says
 * otherwise a call may run on any thread, at the same time as any other
 * call on other records, and a record the caller owns (a logger, a parser,
 * a map, a filter state, a descriptor) is used by one call at a time.
 * docs/architecture.md (Threads) has the long form.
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

/* Exported functions never throw: a C++ caller may rely on it. */
#if defined(__cplusplus)
#define QVORO_NOEXCEPT noexcept
#else
#define QVORO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header: major, minor, patch and as text. */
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
    double cx;        /* principal point, x (pixels) */
    double cy;        /* principal point, y (pixels) */
    double fx;        /* focal length, x (pixels) */
    double fy;        /* focal length, y (pixels) */
    double dcoeff[5]; /* distortion coefficients k1 k2 p1 p2 k3 */
    int32_t img_w;    /* image width the values are given for */
    int32_t img_h;    /* image height the values are given for */
} qvoro_lens_param_t;

/* Lens record a caller hands to the point-cloud readout. */
typedef struct qvoro_pcl_lens {
    float cx;    /* principal point, x (pixels) */
    float cy;    /* principal point, y (pixels) */
    float fx;    /* focal length, x (pixels) */
    float fy;    /* focal length, y (pixels) */
    float scale; /* multiplies every coordinate */
} qvoro_pcl_lens_t;

/* Called once per delivered frame, on the application thread inside the
 * retrieval or wait call. `frame` and its data are valid during the call
 * only: copy what must outlive it. What a callback may call is said with
 * the capture family. */
typedef void (*qvoro_on_frame_ready_t)(qvoro_dev_t *dev, qvoro_frame_t *frame);

/* Called with a pending capture error code (QVORO_ERR_CAP_*) and its data,
 * on the application thread. Returning false stops further delivery. */
typedef bool (*qvoro_on_error_t)(qvoro_dev_t *dev, int32_t err, int32_t data);

/* ------------------------------------------------------------------------ */
/* Library lifecycle, logging and paths                                     */
/* ------------------------------------------------------------------------ */
/* Threads: qvoro_init and qvoro_uninit run alone (one thread, no other call
 * in progress, never from a callback); qvoro_path_cfg before devices are
 * opened, from one thread. Everything else here may be called from any
 * thread at any time, during capture and from callbacks: the qv_log output
 * calls, qv_log_cfg, qv_log_reload and qvoro_log_cfg on any logger at once
 * (file records are written whole under the logger's lock); qv_log_init and
 * qv_log_uninit only while no other call uses that record.
 * qvoro_last_error, qvoro_fail_name, qvoro_error_name, qvoro_path_get and
 * qv_time_now take no lock. */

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
    int32_t sec;  /* seconds since the epoch */
    int32_t usec; /* microseconds, whole milliseconds */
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
/* The capture's recording stopped: a write failed (disk full, file size
 * limit). Reported once; capture goes on, what was recorded stays readable. */
#define QVORO_ERR_CAP_RECORD 4

/* The reason for a failure, per thread. Every exported call clears the
 * calling thread's record on entry; each error-level line the library logs
 * while the call runs (on the process-wide logger, whatever its thresholds)
 * then overwrites it with a code below and the line's text after its
 * prefix, without the line end: "[qvoro_dev_open] open device failed!".
 * So after a call reported failure the record holds that call's reason, or
 * code QVORO_FAIL_NONE when the failure logs no error line (a retrieval
 * that timed out, a NULL argument logged at debug level, "not supported").
 * A call that succeeds after an error line it got over (device open with a
 * calibration that did not load) leaves that line there: read the record
 * only after a failure. Calls that set it: device list, open, close, URI
 * and reset; parameter, register and filter calls (a refused or failed
 * command); the capture configuration, start, stop, retrieval and wait
 * calls (wrong state, transport failures); the readout calls (destination
 * or raw frame too small, decode failures, no lens); calibration files and
 * their download; frame files and recordings; the raw transport calls; the
 * image filters (bad sizes); any call that ran out of memory. Lines logged
 * on the library's own threads (USB event, replay) set their records, not
 * the application's: capture errors reach it through QVORO_ERR_CAP_*. */
#define QVORO_FAIL_NONE 0     /* no error line since the call began */
#define QVORO_FAIL_OTHER 1    /* any failure not classified below */
#define QVORO_FAIL_ARG 2      /* a bad argument: size, id, target, range */
#define QVORO_FAIL_DEVICE 3   /* no device: NULL or closed handle, open failed */
#define QVORO_FAIL_IO 4       /* the camera or transport refused or did not answer */
#define QVORO_FAIL_STATE 5    /* not now: capturing, buffer not set, not capturing */
#define QVORO_FAIL_DATA 6     /* calibration, recording or frame data rejected */
#define QVORO_FAIL_NOMEM 7    /* out of memory */
#define QVORO_FAIL_INTERNAL 8 /* an internal error caught at the call's boundary */

/* A failure reason: what qvoro_last_error gives. */
typedef struct qvoro_error {
    int32_t code;   /* QVORO_FAIL_* */
    char text[256]; /* NUL-terminated; longer lines are cut */
} qvoro_error_t;

/* The calling thread's record; valid on that thread until its next library
 * call (the pointer, for the thread's lifetime). Never NULL. */
QVORO_API const qvoro_error_t *qvoro_last_error(void) QVORO_NOEXCEPT;
/* Static name of a QVORO_FAIL_* code ("QVORO_FAIL_IO"), "**UNKNOWN**"
 * otherwise. Does not clear the record. */
QVORO_API const char *qvoro_fail_name(int32_t code) QVORO_NOEXCEPT;

/* Initialises `log` (any record; NULL means the process-wide logger) with
 * thresholds {3, 1, 5}, opening `path` for appending when given (file
 * threshold 5 otherwise). At most 31 characters of `name` are kept ("NONE"
 * when NULL). Returns `log`, or NULL when the file or mutex cannot be made. */
QVORO_API qv_log_t *qv_log_init(qv_log_t *log, const char *path, const char *name) QVORO_NOEXCEPT;
/* Closes the file, frees what the record owns and clears it. Returns 0. */
QVORO_API int32_t qv_log_uninit(qv_log_t *log) QVORO_NOEXCEPT;
/* The process-wide logger record. */
QVORO_API qv_log_t *qv_log_default(void) QVORO_NOEXCEPT;
/* Sets the flush flag, then the threshold of one sink (0 console, 1 file,
 * 2 third). The file threshold is stored only while a file is open. Returns
 * 1 on success, 0 for an unknown target or a file target without a file. */
QVORO_API int32_t qv_log_cfg(qv_log_t *log, int32_t target, uint32_t level, bool flush) QVORO_NOEXCEPT;
/* One record with the line prefix
 * "YYYYMMDD hh:mm:ss.mmm[thread][name][tag]" followed by the message.
 * File records are never interleaved; console records may be. */
QVORO_API void qv_log(qv_log_t *log, uint32_t level, const char *tag, const char *fmt, ...) QVORO_NOEXCEPT
    QVORO_PRINTF(4, 5);
/* As qv_log with an argument list; `no_prefix` leaves the prefix out. */
QVORO_API void qv_log_ex(qv_log_t *log, uint32_t level, bool no_prefix, const char *tag,
                         const char *fmt, va_list args) QVORO_NOEXCEPT;
/* The formatted text alone, under the same sink rules. */
QVORO_API void qv_log_raw(qv_log_t *log, uint32_t level, const char *fmt, ...) QVORO_NOEXCEPT
    QVORO_PRINTF(3, 4);
/* Re-opens the log file (for log rotation): truncated when `truncate`,
 * appended otherwise. Safe against concurrent logging. Without an open
 * file it does nothing; when the file cannot be re-opened, file output
 * stops and console output continues. */
QVORO_API void qv_log_reload(qv_log_t *log, bool truncate) QVORO_NOEXCEPT;

/* Starts the library: the process-wide logger "QV" writing to `log_path`
 * (NULL or "" gives "qvoro_YYYYMMDD.log" in the working directory), the
 * transports and the library colour map. Call once, from one thread, before
 * anything else; a second call does nothing. */
QVORO_API void qvoro_init(const char *log_path) QVORO_NOEXCEPT;
/* Undoes qvoro_init in reverse. Call once, after all other use. */
QVORO_API void qvoro_uninit(void) QVORO_NOEXCEPT;
/* Thresholds of the library's console and file sinks and the verbosity of
 * the USB stack. */
QVORO_API void qvoro_log_cfg(uint32_t console_level, uint32_t file_level, uint32_t usb_level) QVORO_NOEXCEPT;
/* Sets the path prefix under which per-device files live (kept to 255
 * characters; give it with a trailing '/') and creates its directories.
 * Returns the result of the last directory creation, 0 when it existed. */
QVORO_API int32_t qvoro_path_cfg(const char *prefix) QVORO_NOEXCEPT;
/* The path prefix, "./" by default. */
QVORO_API const char *qvoro_path_get(void) QVORO_NOEXCEPT;
/* Static name of a capture error code, "**UNKNOWN**" for any other value. */
QVORO_API const char *qvoro_error_name(int32_t code) QVORO_NOEXCEPT;
/* Wall-clock now, millisecond resolution. */
QVORO_API void qv_time_now(qv_timeval_t *tv) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Pixel format conversion                                                  */
/* ------------------------------------------------------------------------ */
/* Threads: reentrant, no state; any thread, any number at once, from
 * callbacks too. */
/* Element-wise over n elements (n <= 0 converts nothing). Source and
 * destination are distinct, except that qv_conv_u16_f32 may convert in place
 * with the samples in the back half of the output buffer. Float products are
 * single precision; float-to-integer conversion truncates toward zero, gives
 * 0x80000000 outside the int32 range (and for NaN), and wraps to the
 * destination width without saturating. */

/* dst[i] = low 8 bits of (src[i] >> shift), shift 0..31. */
QVORO_API void qv_conv_u16_u8(uint8_t *dst, const uint16_t *src, int32_t n, uint8_t shift) QVORO_NOEXCEPT;
/* dst[i] = (float)src[i] * scale. */
QVORO_API void qv_conv_u16_f32(float *dst, const uint16_t *src, int32_t n, float scale) QVORO_NOEXCEPT;
/* dst[i] = src[i] * (scale & 0xFFFF), 32-bit product. */
QVORO_API void qv_conv_u16_u32(uint32_t *dst, const uint16_t *src, int32_t n, uint32_t scale) QVORO_NOEXCEPT;
/* dst[i] = low 8 bits of trunc(src[i] * scale). */
QVORO_API void qv_conv_f32_u8(uint8_t *dst, const float *src, int32_t n, float scale) QVORO_NOEXCEPT;
/* dst[i] = low 16 bits of trunc(src[i] * scale). */
QVORO_API void qv_conv_f32_u16(uint16_t *dst, const float *src, int32_t n, float scale) QVORO_NOEXCEPT;
/* dst[i] = low 16 bits of trunc(src[i] * scale), zero-extended. */
QVORO_API void qv_conv_f32_u32(uint32_t *dst, const float *src, int32_t n, float scale) QVORO_NOEXCEPT;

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
    uint32_t attr1;  /* second attribute word */
    uint32_t attr2;  /* third attribute word */
    uint32_t dsum;   /* wrap-around sum of the payload's little-endian u32 words */
    uint8_t flags0;  /* QV_STREAM_FLAG0_FRAME_START */
    uint8_t flags1;  /* QV_STREAM_FLAG1_DSUM */
    uint16_t hsum;   /* qv_stream_hash16 of bytes 0..33, seed 0 */
} qv_stream_hdr_t;

/* Configuration of a parser. */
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
    uint32_t reset_usec;       /* its microseconds */
} qv_stream_state_t;

/* What travels with each fetched frame (20 bytes). */
typedef struct qv_stream_finfo {
    uint32_t frlen; /* frame bytes */
    uint16_t fridx; /* frame index from its header */
    uint16_t frfmt; /* frame format from its header */
    uint32_t attr0; /* the header's attribute words */
    uint32_t attr1; /* second attribute word */
    uint32_t attr2; /* third attribute word */
} qv_stream_finfo_t;

/* A stream parser (opaque; qv_stream_create makes one). */
typedef struct qv_stream qv_stream_t;

/* A new parser with `cfg` (NULL: QV_STREAM_MAX_FRAMES_DEFAULT frames), or
 * NULL when memory is short. The caller owns it; free with
 * qv_stream_destroy. */
QVORO_API qv_stream_t *qv_stream_create(const qv_stream_cfg_t *cfg) QVORO_NOEXCEPT;
/* Frees the parser and every frame it holds. NULL is ignored. */
QVORO_API void qv_stream_destroy(qv_stream_t *s) QVORO_NOEXCEPT;
/* A new ready-list size; it takes effect at the next feed. */
QVORO_API void qv_stream_set_cfg(qv_stream_t *s, const qv_stream_cfg_t *cfg) QVORO_NOEXCEPT;
/* Copies the configuration to `out`; returns `out` (NULL on NULL args). */
QVORO_API qv_stream_cfg_t *qv_stream_get_cfg(qv_stream_t *s, qv_stream_cfg_t *out) QVORO_NOEXCEPT;
/* Drops every held frame and any partial header, zeroes the statistics and
 * stamps the reset time. A parser skipping up to the next frame start keeps
 * doing so. Not concurrently with a feed. */
QVORO_API void qv_stream_reset(qv_stream_t *s) QVORO_NOEXCEPT;
/* Parses the next `len` bytes of the stream (copied as needed; `data` is
 * not kept). Returns true when at least one frame is ready afterwards. */
QVORO_API bool qv_stream_feed_input(qv_stream_t *s, const void *data, int32_t len) QVORO_NOEXCEPT;
/* Takes up to `count` ready frames, oldest first, and copies their data back
 * to back into `buf`, each cut to the space left (nothing is copied when
 * `buf` is NULL or `buf_len` is 0). `info`, when not NULL, receives the
 * information of the first frame. With `peek` the frames stay ready.
 * Returns the number of frames taken (or, with `peek`, looked at): at most
 * min(count, frames ready); 0 on NULL `s`. */
QVORO_API int32_t qv_stream_fetch_frames(qv_stream_t *s, void *buf, size_t buf_len, uint32_t count,
                                         qv_stream_finfo_t *info, bool peek) QVORO_NOEXCEPT;
/* A consistent copy of the statistics in `out`; returns `out`. */
QVORO_API qv_stream_state_t *qv_stream_get_state(qv_stream_t *s, qv_stream_state_t *out) QVORO_NOEXCEPT;
/* Fletcher-16 of `len` bytes continuing from `seed` (high byte sum2, low
 * byte sum1); seed 0 gives the plain Fletcher-16 ("abc" -> 0x4C27). For
 * len <= 0 the seed comes back unchanged. */
QVORO_API uint16_t qv_stream_hash16(const void *data, int32_t len, uint16_t seed) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Transports                                                               */
/* ------------------------------------------------------------------------ */

/* Interface types of a device. */
#define QVORO_DEV_IF_USB 0u
#define QVORO_DEV_IF_ETH 1u
#define QVORO_DEV_IF_FILE 2u
#define QVORO_DEV_IF_ANY 99u /* the default device: bind to any transport */

/* Transport event passed with a chunk of stream data; the other events are
 * the capture error codes QVORO_ERR_CAP_CANCEL, _TIMEOUT, _STALL, _EOF and
 * _UNKNOWN. */
#define QVORO_LL_EVT_DATA 0

/* Transport-level device record (internal; created by device open). */
typedef struct qvoro_lldev qvoro_lldev_t;

/* Where a device sits: which member is used depends on the interface type. */
typedef union qvoro_if_info {
    struct {
        uint8_t bus;   /* bus number */
        uint8_t port;  /* port number */
        uint8_t addr;  /* device address */
        uint8_t speed; /* libusb speed code; 3 is high speed */
    } usb;             /* QVORO_DEV_IF_USB */
    struct {
        char addr[32]; /* address text, at most 16 characters */
        uint32_t key;  /* key of the URI */
        uint32_t id;   /* id of the URI */
    } eth;             /* QVORO_DEV_IF_ETH */
    struct {
        uint32_t unused; /* not used */
        char *name;      /* owned by the public device handle */
    } file;              /* QVORO_DEV_IF_FILE */
    uint8_t raw[40];     /* the bytes of the union */
} qvoro_if_info_t;

/* A transport: its operations table (defined below). */
typedef struct qvoro_ll_ops qvoro_ll_ops_t;

/* One attached device as a transport sees it; also the head of every
 * transport-level device record. */
typedef struct qvoro_dev_desc {
    void *priv;                /* the transport's private record; NULL while closed */
    uint32_t if_type;          /* QVORO_DEV_IF_* */
    qvoro_if_info_t if_info;   /* where the device sits */
    const qvoro_ll_ops_t *ops; /* the bound transport, or NULL */
    uint8_t valid;             /* if_info identifies one physical device */
} qvoro_dev_desc_t;

/* A parameter as the camera receives it: id, valid bytes, little-endian value. */
typedef struct qvoro_param_wire {
    uint8_t id;        /* parameter id */
    uint8_t len;       /* valid bytes of value */
    uint8_t value[18]; /* little-endian value */
} qvoro_param_wire_t;

/* Capture callback of a transport: one call per chunk of stream bytes
 * (event QVORO_LL_EVT_DATA) and per transfer event. It runs on the device's
 * event thread only (the USB transport's per-device thread), never on a
 * thread that calls into the library,
 * one call at a time. Once a USB device's event loop has ended early (a
 * failing host stack) no callback runs until the device is opened again.
 * Events of a capture that has ended (transfers that came back after its
 * stop) reach no callback. `data` is valid during the call only. */
typedef void (*qvoro_ll_cap_cb_t)(qvoro_lldev_t *lldev, int32_t event, uint8_t *data,
                                  int32_t len, void *user);

/* The seventeen operations of a transport. The library reaches them only
 * through the qvoro_ll_ calls below, which hold no lock of their own: each
 * transport guards its own private record. A slot may be left NULL: the
 * calls then report "not supported" (0, false or NULL, or nothing for the
 * calls without a result), never a crash. No slot throws or ends the
 * process: failures, running out of memory included, come back as the
 * result. Unless a slot says otherwise it runs on the calling thread. */
struct qvoro_ll_ops {
    /* Library start-up (qvoro_init), once, in registry order. False stops
     * the start-up of the transports after it. NULL: nothing to start. */
    bool (*init)(void);
    /* Library shut-down (qvoro_uninit), in registry order. NULL: nothing
     * to release. */
    void (*uninit)(void);
    /* qvoro_log_cfg's USB level (library levels 0..5), for the transport's
     * own diagnostics; applies to devices opened afterwards. NULL: the
     * transport has no verbosity of its own. */
    void (*set_debug)(uint32_t level);
    /* Device open: the device's own transport once bound, otherwise each
     * transport in registry order until one takes it. Takes only devices of
     * its own interface type (NULL for the others). On success it has hung
     * its private record in desc.priv, bound itself (desc.ops = this
     * table), completed the descriptor and returns the device; on any
     * failure it returns NULL and leaves nothing allocated. NULL slot: the
     * transport opens nothing. */
    qvoro_lldev_t *(*dev_open)(qvoro_lldev_t *lldev);
    /* The same for a descriptor the host system opened already. NULL slot:
     * such descriptors are not taken. */
    qvoro_lldev_t *(*dev_open_by_fd)(qvoro_lldev_t *lldev, int32_t fd);
    /* Device close (and a failed open), once the calls in progress on the
     * device have returned. Releases the private record and sets desc.priv
     * to NULL; no capture callback runs after it returns. Does nothing for
     * a device of another type. NULL: nothing to release. */
    void (*dev_close)(qvoro_lldev_t *lldev);
    /* Device listing. Fills up to max descriptors of attached devices
     * (interface type and information, ops = this table, valid = 1) and
     * returns their number. NULL: the transport lists nothing. */
    int32_t (*dev_list)(qvoro_dev_desc_t *desc, int32_t max);
    /* One vendor command on an opened device, blocking until the camera
     * answered or the timeout passed: with `write` the `len` bytes of
     * `data` are sent, otherwise `data` is the request and `len` reply
     * bytes replace it. True when acknowledged. NULL: false. */
    bool (*exe_cmd)(qvoro_lldev_t *lldev, uint8_t write, uint8_t cmd, uint16_t value,
                    uint8_t *data, uint32_t len, uint32_t timeout_ms);
    /* A block on the bulk data channel (data upload). Bytes sent or a
     * negative transport error. NULL: 0. */
    int32_t (*tx_data)(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len);
    /* The capture engine gives up: no further stream transfers are issued.
     * Called from inside the capture callback on the transport's thread (and
     * from any other), so it must not block. NULL: nothing happens. */
    void (*cap_abort)(qvoro_lldev_t *lldev);
    /* Capture start. From then on `cb` gets every chunk and transfer event
     * of this capture on the device's event thread, never on the calling
     * thread (a callback must not throw). False when
     * streaming did not start, with nothing left in flight or allocated for
     * it; a later start may succeed. NULL: false, the device cannot
     * capture. */
    bool (*cap_start)(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb, void *user);
    /* Capture stop. Once it returns no chunk is delivered. True when the
     * camera acknowledged. NULL: false. */
    bool (*cap_stop)(qvoro_lldev_t *lldev);
    /* Device reset of a part of the device (qvoro_dev_reset's target).
     * NULL: false. */
    bool (*dev_reset)(qvoro_lldev_t *lldev, uint8_t target);
    /* count consecutive 32-bit registers from reg_base (register calls,
     * drivers). True on success. NULL: false. */
    bool (*reg_write)(qvoro_lldev_t *lldev, uint8_t target, uint32_t reg_base,
                      const uint32_t *values, uint16_t count);
    /* count consecutive 32-bit registers from reg_base into values. True on
     * success. NULL: false. */
    bool (*reg_read)(qvoro_lldev_t *lldev, uint8_t target, uint32_t reg_base,
                     uint32_t *values, uint16_t count);
    /* n parameters in one batch (parameter calls, capture start, device
     * open): param_set applies them; param_get fills length and value of
     * each item whose id is given. True on success. NULL: false. */
    bool (*param_set)(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n);
    /* Fills length and value of each of the n items whose id is given. */
    bool (*param_get)(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n);
};

/* Transport start-up and shut-down, run inside qvoro_init / qvoro_uninit.
 * qvoro_ll_init returns false when a transport cannot start. */
QVORO_API bool qvoro_ll_init(void) QVORO_NOEXCEPT;
QVORO_API void qvoro_ll_uninit(void) QVORO_NOEXCEPT;
/* Verbosity of the USB stack, given as a library log level 0..5; applies to
 * devices opened afterwards. */
QVORO_API void qvoro_ll_set_debug(uint32_t level) QVORO_NOEXCEPT;

/* Threads for the transport calls: qvoro_ll_init and qvoro_ll_uninit run
 * inside qvoro_init / qvoro_uninit only; qvoro_ll_set_debug and
 * qvoro_ll_dev_list on any thread. On one device the calls below may run on
 * several threads at once (a device's commands are sent one at a time
 * under its transport's lock), but open, open_by_fd and close run alone on
 * it. The capture callback (qvoro_ll_cap_cb_t) runs on the device's event
 * thread: it may call qvoro_ll_cap_abort and nothing else of the library,
 * must not block on the application and must not throw.
 *
 * Raw access for applications. Every call returns 0, false or NULL for a
 * NULL device; the others must be called on an opened device only. Small
 * arguments are cut to the widths of the table (cmd and target 8 bits,
 * value and count 16 bits). Commands block the calling thread until the
 * camera answered or the timeout passed. */
/* Binds an unbound device to the first transport that accepts it (USB, then
 * replay file) and opens it. Returns lldev or NULL. */
QVORO_API qvoro_lldev_t *qvoro_ll_dev_open(qvoro_lldev_t *lldev) QVORO_NOEXCEPT;
/* The same for a descriptor already opened by the host system. */
QVORO_API qvoro_lldev_t *qvoro_ll_dev_open_by_fd(qvoro_lldev_t *lldev, int32_t fd) QVORO_NOEXCEPT;
QVORO_API void qvoro_ll_dev_close(qvoro_lldev_t *lldev) QVORO_NOEXCEPT;
/* Fills up to max descriptors of attached cameras; returns their number. */
QVORO_API int32_t qvoro_ll_dev_list(qvoro_dev_desc_t *desc, int32_t max) QVORO_NOEXCEPT;
/* One vendor command: with `write` the `len` bytes of `data` are sent;
 * otherwise `data` is sent as the request and `len` reply bytes replace it.
 * A control transfer carries at most 65535 bytes. */
QVORO_API bool qvoro_ll_exe_cmd(qvoro_lldev_t *lldev, uint32_t write, uint32_t cmd,
                                uint32_t value, uint8_t *data, uint32_t len,
                                uint32_t timeout_ms) QVORO_NOEXCEPT;
/* Sends a block on the bulk data channel; bytes sent or a negative error. */
QVORO_API int32_t qvoro_ll_tx_data(qvoro_lldev_t *lldev, uint8_t *data, uint32_t len) QVORO_NOEXCEPT;
/* Issues no further stream transfers; callable from the capture callback. */
QVORO_API void qvoro_ll_cap_abort(qvoro_lldev_t *lldev) QVORO_NOEXCEPT;
/* Starts streaming into `cb` (see qvoro_ll_cap_cb_t). */
QVORO_API bool qvoro_ll_cap_start(qvoro_lldev_t *lldev, uint32_t arg, qvoro_ll_cap_cb_t cb,
                                  void *user) QVORO_NOEXCEPT;
/* Stops streaming; the cancelled transfers still report
 * QVORO_ERR_CAP_CANCEL on the transport thread. */
QVORO_API bool qvoro_ll_cap_stop(qvoro_lldev_t *lldev) QVORO_NOEXCEPT;
/* Resets a part of the device (targets 0..8; 3 re-opens the USB
 * connection and returns true when the device came back). */
QVORO_API bool qvoro_ll_dev_reset(qvoro_lldev_t *lldev, uint32_t target) QVORO_NOEXCEPT;
QVORO_API bool qvoro_ll_reg_write(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base,
                                  const uint32_t *values, uint32_t count) QVORO_NOEXCEPT;
QVORO_API bool qvoro_ll_reg_read(qvoro_lldev_t *lldev, uint32_t target, uint32_t reg_base,
                                 uint32_t *values, uint32_t count) QVORO_NOEXCEPT;
QVORO_API bool qvoro_ll_param_set(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) QVORO_NOEXCEPT;
/* Fills length and value of each item whose id is given. */
QVORO_API bool qvoro_ll_param_get(qvoro_lldev_t *lldev, qvoro_param_wire_t *items, int32_t n) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Devices, parameters and registers                                        */
/* ------------------------------------------------------------------------ */

/* Hardware, software and boot versions of a camera. */
typedef struct qvoro_dev_version {
    uint16_t hw;       /* hardware version */
    uint16_t sw;       /* software (firmware) version */
    uint16_t bt;       /* boot loader version */
    uint16_t reserved; /* as the camera sends it */
} qvoro_dev_version_t;

/* Public device handle. The application owns it (typically an entry filled by
 * qvoro_dev_list), except when qvoro_dev_open_by_uri allocated it. Fields
 * other than the identity are the library's. */
struct qvoro_dev {
    qvoro_lldev_t *ll;        /* NULL while closed */
    uint32_t if_type;         /* QVORO_DEV_IF_* */
    qvoro_if_info_t if_info;  /* where the device sits */
    char product[32];         /* three dash-separated tokens; the middle one is the model */
    char vendor[32];          /* vendor name */
    char serial[32];          /* 24 upper-case hex digits */
    uint64_t hwid;            /* hardware id */
    qvoro_dev_version_t version; /* versions read at open */
    const char *prefix;       /* library path prefix, set at open */
    void *api_lock;           /* owned: guards api_busy */
    uint8_t valid;            /* if_info identifies one physical device */
    uint8_t lib_owned;        /* freed by the library on failed open and on close */
    uint8_t api_busy;         /* API calls in progress */
};

/* A parameter as callers pass it: id, valid bytes, little-endian value. */
typedef struct qvoro_param_item {
    uint32_t id;       /* QVORO_PARAM_* or any camera parameter id */
    uint8_t len;       /* valid bytes of value */
    uint8_t value[18]; /* little-endian value */
} qvoro_param_item_t;

/* Parameter ids the library itself uses; any other id goes to the camera
 * unchanged. */
#define QVORO_PARAM_DEV_MODE 0u         /* u8: 0 normal, 9 data upload */
#define QVORO_PARAM_MOD_FREQ 1u         /* u32 Hz */
#define QVORO_PARAM_INFO_VENDOR 2u      /* string */
#define QVORO_PARAM_INFO_PRODUCT 3u     /* string */
#define QVORO_PARAM_INFO_SERIAL 5u      /* u32 x 3 */
#define QVORO_PARAM_INFO_VERSION 6u     /* u16 hw, sw, bt, reserved */
#define QVORO_PARAM_INFO_SENSOR 7u      /* u16 p, cid, w */
#define QVORO_PARAM_INFO_CALIB 8u       /* calibration data descriptor */
#define QVORO_PARAM_MODE 10u            /* u32 sensor operating mode */
#define QVORO_PARAM_FRAME_RATE 12u      /* u32 frames per second */
#define QVORO_PARAM_INTG_TIME 13u       /* u16 first integration time */
#define QVORO_PARAM_HDR_INTG_TIME 16u   /* u16 second integration time; 0 turns it off */
#define QVORO_PARAM_ID17 17u            /* u8 flag, u16 x */
#define QVORO_PARAM_SYS_CALIB 18u       /* system calibration values */
#define QVORO_PARAM_SYS_CALIB_ALIAS 171u /* sent as 18 when setting */
#define QVORO_PARAM_SYS_TIME 19u        /* u32 seconds, u32 microseconds */
#define QVORO_PARAM_RAW_DIV 20u         /* u16 raw-sample divisor */

/* Threads: qvoro_dev_list, qvoro_get_param_absolute_name and
 * qvoro_dev_get_uri on any thread. A handle is opened by one thread at a
 * time (different handles at once). The other calls here may run on
 * several threads at once on one device, during its capture and from its
 * callbacks: each holds the device's API counter, and commands to the
 * camera go one at a time. qvoro_dev_close may be called from any thread
 * while other calls on the device are in progress (it waits up to 20 s for
 * them), but never from the device's own callbacks nor by a thread that is
 * itself inside a call on the device (it would wait for itself).
 *
 * Lists attached cameras into list[0..max-1] (cleared first); returns how
 * many were found. The entries can be passed to qvoro_dev_open. */
QVORO_API int32_t qvoro_dev_list(qvoro_dev_t *list, int32_t max) QVORO_NOEXCEPT;
/* Opens a listed handle, or with NULL the first camera found (through a
 * static default handle). Reads the identity, binds the sensor driver and
 * loads calibration. Returns the open handle, or NULL (reason in the log). */
QVORO_API qvoro_dev_t *qvoro_dev_open(qvoro_dev_t *dev) QVORO_NOEXCEPT;
/* Opens "usb://bus:port[:addr]", "eth://id[:key]@addr" (never opens: no
 * Ethernet transport), "file://path" or a bare file name. The returned
 * handle is the library's and is freed by qvoro_dev_close. */
QVORO_API qvoro_dev_t *qvoro_dev_open_by_uri(const char *uri) QVORO_NOEXCEPT;
/* Not supported on this platform: always NULL. */
QVORO_API qvoro_dev_t *qvoro_dev_open_by_fd(int32_t fd) QVORO_NOEXCEPT;
/* The handle's URI in `buf` (cut to len bytes); NULL for a handle that does
 * not identify a device. */
QVORO_API char *qvoro_dev_get_uri(qvoro_dev_t *dev, char *buf, int32_t len) QVORO_NOEXCEPT;
/* Resets a part of the camera: 0 restart, 3 USB connection (true when the
 * device came back), others passed to the camera; targets above 8 fail. */
QVORO_API bool qvoro_dev_reset(qvoro_dev_t *dev, uint8_t target) QVORO_NOEXCEPT;
/* Stops capture, closes the transport, waits up to 20 s for calls in
 * progress on other threads and frees the device's records (and a handle
 * from qvoro_dev_open_by_uri). */
QVORO_API void qvoro_dev_close(qvoro_dev_t *dev) QVORO_NOEXCEPT;
/* Name of the device's local calibration cache in `buf` (cut to len
 * bytes): "<prefix>qvoro_param_<device id>.bin". */
QVORO_API char *qvoro_get_param_absolute_name(qvoro_dev_t *dev, char *buf, int32_t len) QVORO_NOEXCEPT;

/* Writes n parameters (id 171 goes out as 18). After the camera acknowledged
 * the batch, the frame rate and modulation frequency are stored and the
 * sensor driver hears of integration time, mode, frequency and divisor
 * changes. False when the camera refused; then nothing changed. */
QVORO_API bool qvoro_param_batch_set(qvoro_dev_t *dev, const qvoro_param_item_t *items,
                                     int32_t n) QVORO_NOEXCEPT;
/* Reads n parameters by id; on success every item's len and value are the
 * camera's, on failure the items are unchanged. */
QVORO_API bool qvoro_param_batch_get(qvoro_dev_t *dev, qvoro_param_item_t *items, int32_t n) QVORO_NOEXCEPT;
/* Writes or reads `count` consecutive 32-bit sensor registers. */
QVORO_API bool qvoro_reg_batch_write(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base,
                                     const uint32_t *values, uint32_t count) QVORO_NOEXCEPT;
QVORO_API bool qvoro_reg_batch_read(qvoro_dev_t *dev, uint8_t target, uint32_t reg_base,
                                    uint32_t *values, uint32_t count) QVORO_NOEXCEPT;
/* Switches a driver filter on (with its argument, whose type depends on the
 * filter) or off. 1 accepted, 0 refused, -1 when the device is not open or
 * no driver serves it. */
QVORO_API int32_t qvoro_filter_enable(qvoro_dev_t *dev, uint32_t filter_id, void *filter_arg) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_filter_disable(qvoro_dev_t *dev, uint32_t filter_id) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Capture and frame retrieval                                              */
/* ------------------------------------------------------------------------ */

/* Information on one raw frame, filled by the sensor driver. */
typedef struct qvoro_frame_info {
    uint32_t frame_size;     /* raw frame length in bytes */
    uint16_t frame_format;   /* format code from the stream */
    uint16_t frame_idx;      /* frame index from the stream */
    uint32_t width;          /* pixels */
    uint32_t height;         /* pixels */
    uint8_t bpp;             /* bytes per pixel position */
    uint8_t rsv0;            /* always 0 */
    uint16_t rsv1;           /* always 0 */
    int16_t temp_cb;         /* board temperature, tenths of a degree */
    int16_t temp_ib;         /* illumination-board temperature, tenths of a degree */
    uint32_t timestamp;      /* capture time, seconds since 1970 */
    uint32_t timestamp_frac; /* sub-second part */
} qvoro_frame_info_t;

/* Capture configuration of a device. */
typedef struct qvoro_cap_cfg {
    uint32_t frame_buffer;                 /* frames kept ready; 10 after open */
    qvoro_on_frame_ready_t on_frame_ready; /* or NULL */
    qvoro_on_error_t on_error;             /* or NULL */
    uint8_t en_save_raw;                   /* record raw frames */
    uint8_t en_save_dist;                  /* record distance images */
    uint8_t en_save_gray;                  /* record gray images */
    char *save_file_name;                  /* recording file; the library keeps its own copy */
} qvoro_cap_cfg_t;

/* A raw frame handed to on_frame_ready: its information and its bytes
 * (info.frame_size of them). */
struct qvoro_frame {
    qvoro_frame_info_t info; /* the frame's information */
    uint8_t *data;           /* its bytes; NULL where the call says so */
};

/* A frame request of one retrieval call, on the caller's stack while the
 * call runs: frames still wanted go back to back into buf. */
typedef struct qvoro_cap_req {
    uint32_t total;            /* frames wanted */
    uint32_t remaining;        /* frames still wanted */
    uint8_t *buf;              /* where the next frame goes */
    uint32_t buf_len;          /* bytes left in the caller's buffer */
    qvoro_frame_info_t *info;  /* receives the information of the first frame */
} qvoro_cap_req_t;

/* Threads: every call here may run on several threads at once on one
 * device. The configuration calls are refused during capture; the callback
 * setters and qvoro_cap_is_ongoing work at any time. Any number of threads
 * may wait (qvoro_cap_wait) and retrieve at once: each frame goes to one
 * retrieval, and one delivery step runs at a time per device, so the
 * callbacks of one device never run at the same time. on_frame_ready and
 * on_error run on the application thread inside qvoro_cap_wait or a
 * retrieval call (never on a library thread). A callback may call the
 * parameter, register, filter and readout calls of its device,
 * qvoro_cap_stop, the callback setters, qvoro_last_error and any call on
 * other devices or on records of its own. It must not close its device,
 * start its capture, download its calibration, retrieve or wait for its
 * frames (the delivery would run inside itself), call qvoro_uninit, or
 * throw or longjmp out; it holds up the device's delivery while it runs.
 *
 * How frames reach the application. The camera's stream is parsed on the
 * transport's thread into a ready list of cfg.frame_buffer frames (when it
 * is full the oldest frame is dropped, silently). Frames leave it only on
 * application threads, inside qvoro_cap_wait and the retrieval calls: each
 * frame goes into a pending retrieval's buffer and to on_frame_ready.
 * Pending errors (QVORO_ERR_CAP_*) go to on_error first; a transfer timeout
 * beyond 32, 17 stalls in a row or any other transfer error stop the
 * capture, broken frames are reported as QVORO_ERR_CAP_FRAME_DISCARD with
 * the capture's total of them. on_error returning false stops delivery
 * until the next start. Callbacks run on the thread of the call that
 * delivers; the data of a frame is valid during the callback only. Once
 * qvoro_cap_stop (or qvoro_dev_close) returned, no call that began before
 * it delivers another frame, and callbacks in progress have returned. */

/* Replaces the capture configuration (the library copies save_file_name;
 * passing back the name qvoro_cap_config_get gave keeps it). Refused (false)
 * on a closed or capturing device. The three en_save_ switches and the file
 * name ask for a recording of the capture: each start opens the file anew,
 * raw frames are written as retrievals hand them out, distance and gray
 * images as the readout decodes them; a write the file refuses ends the
 * recording with QVORO_ERR_CAP_RECORD while the capture goes on. */
QVORO_API bool qvoro_cap_config_set(qvoro_dev_t *dev, const qvoro_cap_cfg_t *cfg) QVORO_NOEXCEPT;
/* Copies the stored configuration; save_file_name points at the library's
 * copy (valid until the next qvoro_cap_config_set or close). */
QVORO_API bool qvoro_cap_config_get(qvoro_dev_t *dev, qvoro_cap_cfg_t *cfg) QVORO_NOEXCEPT;
/* Size of the ready list in frames (the stored frame_buffer stays as it
 * is). Refused while closed or capturing. A capture needs 2 or more. */
QVORO_API bool qvoro_cap_set_buffer(qvoro_dev_t *dev, uint32_t frames) QVORO_NOEXCEPT;
/* The same with size / 307200 frames; `buffer` is not used. */
QVORO_API bool qvoro_cap_set_frame_buffer(qvoro_dev_t *dev, void *buffer, uint32_t size) QVORO_NOEXCEPT;
/* Callbacks may change at any time, also while capturing (NULL removes). */
QVORO_API bool qvoro_cap_set_callback_on_frame_ready(qvoro_dev_t *dev, qvoro_on_frame_ready_t cb) QVORO_NOEXCEPT;
QVORO_API bool qvoro_cap_set_callback_on_error(qvoro_dev_t *dev, qvoro_on_error_t cb) QVORO_NOEXCEPT;
/* Starts streaming (a running capture is stopped first and started anew).
 * Reads the frame rate and modulation frequency from the camera. False when
 * the ready list holds fewer than 2 frames or the camera refused. */
QVORO_API bool qvoro_cap_start(qvoro_dev_t *dev) QVORO_NOEXCEPT;
/* Stops streaming and wakes every waiting call. True when nothing was
 * capturing or the camera stopped. Blocks until a callback in progress on
 * another thread has returned. */
QVORO_API bool qvoro_cap_stop(qvoro_dev_t *dev) QVORO_NOEXCEPT;
/* True while a capture runs and has not been stopped by an error. */
QVORO_API bool qvoro_cap_is_ongoing(qvoro_dev_t *dev) QVORO_NOEXCEPT;

/* Waits for n frames and places them back to back in buf (a frame that
 * does not fit is cut to the space left). Returns the number of frames
 * placed (fewer when the time-out passed), or -1 for bad arguments, -2 when
 * the device is not capturing (frames still buffered are handed out first)
 * or the pending error code of a stopped capture (after on_error ran).
 * `first` (may be NULL) receives the first frame's information and a NULL
 * data pointer. Blocks at most n x 100 + n x 1000 / fps + 2000 ms (fps 20
 * when the frame rate is unknown). */
QVORO_API int32_t qvoro_cap_get_frames(qvoro_dev_t *dev, uint32_t n, void *buf, uint32_t buf_len,
                                       qvoro_frame_t *first) QVORO_NOEXCEPT;
/* Takes one ready frame without blocking: 1, 0 when none was ready, or a
 * negative code as above. `info` may be NULL. */
QVORO_API int32_t qvoro_cap_get_frame(qvoro_dev_t *dev, void *buf, uint32_t buf_len,
                                      qvoro_frame_info_t *info) QVORO_NOEXCEPT;
/* One frame, starting the capture when none runs and stopping it again
 * afterwards (a running capture keeps running). Waits at most
 * 2100 + 1000 / fps ms. True when a frame was obtained. */
QVORO_API bool qvoro_cap_snapshot(qvoro_dev_t *dev, void *buf, uint32_t buf_len,
                                  qvoro_frame_t *frame) QVORO_NOEXCEPT;
/* Delivers frames to the callbacks on this thread until the capture stops
 * (true) or timeout_ms passed (false; 0 waits without limit). False at once
 * when nothing is capturing. Any number of threads may wait at once. */
QVORO_API bool qvoro_cap_wait(qvoro_dev_t *dev, uint32_t timeout_ms) QVORO_NOEXCEPT;

/* Threads: qvoro_replay_frame_count and qvoro_replay_seek are device calls
 * (any thread, during capture, from callbacks); each waits until the replay
 * thread is between frames. qvoro_rec_nodes reads a file of its own: any
 * thread, any number at once.
 *
 * Recordings opened as devices ("file://rec.oni"). A capture start replays
 * from the first frame, at the recorded frame rate (QVORO_PARAM_FRAME_RATE
 * changes it; 0 replays as fast as the file reads); the end of the
 * recording stops the capture with QVORO_ERR_CAP_EOF.
 * qvoro_replay_frame_count: the recording's raw frames (from its seek
 * table, or counted), -1 for a device that is not a recording.
 * qvoro_replay_seek: the next frame handed out is frame `index` (0-based);
 * frames received before the seek and not yet handed out are dropped.
 * False for another device or an index past the last frame. */
QVORO_API int32_t qvoro_replay_frame_count(qvoro_dev_t *dev) QVORO_NOEXCEPT;
QVORO_API bool qvoro_replay_seek(qvoro_dev_t *dev, uint32_t index) QVORO_NOEXCEPT;

/* One stream of a recording, as qvoro_rec_nodes describes it. */
typedef struct qvoro_rec_node {
    char name[48];             /* "Device", "QV_REPLAY", "QV_DEPTH", "QV_IR", ... */
    int32_t type;              /* 1 device, 2 depth, 3 image, 5 infrared */
    uint32_t frames;           /* frames recorded (counted when the recording was cut short) */
    uint32_t width;            /* pixels; 0 for the device description */
    uint32_t height;           /* pixels; 0 for the device description */
    char codec[8];             /* "NONE" or "16zT", NUL-terminated */
    uint64_t min_timestamp_us; /* first frame's time stamp */
    uint64_t max_timestamp_us; /* last frame's time stamp */
} qvoro_rec_node_t;

/* The streams of the recording at `path` (up to `max` into `nodes`, which
 * may be NULL to count): their number, or -1 when the file is not a
 * readable recording. Recordings cut short (a crash, a full disk) read up
 * to their last whole record. */
QVORO_API int32_t qvoro_rec_nodes(const char *path, qvoro_rec_node_t *nodes,
                                  int32_t max) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Frame readout                                                            */
/* ------------------------------------------------------------------------ */

/* Threads: the readout calls, qvoro_dev_lens_get included, are device
 * calls that may run on any thread, several at once, during capture and
 * from the device's callbacks; the decodes of one device take turns.
 *
 * Image readout: decodes a raw frame from the retrieval calls (`src`, its
 * `src_len` bytes, and `finfo`, its information) with the device's sensor
 * driver. `dst_len` counts values and must be at least finfo width x
 * height; `src_len` at least finfo frame_size. Each call returns the number
 * of values written, 0 on any failure (too small a destination or raw
 * frame, a closed device, a decode error; the reason is in the log, the
 * destination's content is then unspecified). Distances are millimetres
 * (u16; 0 no measurement, values above 60000 are codes, never distances)
 * or metres (f32: millimetres x 0.001); gray values are amplitudes, the
 * same in both types. The float calls allocate nothing: the driver decodes
 * into the back half of `dst`, which is then widened in place. Calls run
 * on the caller's thread, on any thread while a capture continues. When the
 * capture records distance or gray images, the decoded image is appended
 * to the recording. */
QVORO_API int32_t qvoro_frame_get_dist_u16(qvoro_dev_t *dev, uint16_t *dst, int32_t dst_len,
                                           const uint8_t *src, int32_t src_len,
                                           const qvoro_frame_info_t *finfo) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_frame_get_dist_f32(qvoro_dev_t *dev, float *dst, int32_t dst_len,
                                           const uint8_t *src, int32_t src_len,
                                           const qvoro_frame_info_t *finfo) QVORO_NOEXCEPT;
/* Same as qvoro_frame_get_dist_f32. */
QVORO_API int32_t qvoro_frame_get_distance(qvoro_dev_t *dev, float *dst, int32_t dst_len,
                                           const uint8_t *src, int32_t src_len,
                                           const qvoro_frame_info_t *finfo) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_frame_get_gray_u16(qvoro_dev_t *dev, uint16_t *dst, int32_t dst_len,
                                           const uint8_t *src, int32_t src_len,
                                           const qvoro_frame_info_t *finfo) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_frame_get_gray_f32(qvoro_dev_t *dev, float *dst, int32_t dst_len,
                                           const uint8_t *src, int32_t src_len,
                                           const qvoro_frame_info_t *finfo) QVORO_NOEXCEPT;
/* Same as qvoro_frame_get_gray_f32. */
QVORO_API int32_t qvoro_frame_get_gray(qvoro_dev_t *dev, float *dst, int32_t dst_len,
                                       const uint8_t *src, int32_t src_len,
                                       const qvoro_frame_info_t *finfo) QVORO_NOEXCEPT;

/* Point clouds from a distance image in metres (`dist`, img_w x img_h
 * values in row order, as qvoro_frame_get_dist_f32 gives it; `dist_len` is
 * not consulted). Pinhole model without distortion correction: d' (the
 * distance times the scale) is taken along the ray of pixel (c, r), so with
 * u = (c - cx) / fx and v = (r - cy) / fy: z = d' / sqrt(1 + u^2 + v^2),
 * x = u z, y = v z; metres, camera axes (x right, y down, z forward). A flat
 * wall facing the camera gives points of one z. A distance <= 0 or >= 60 m gives the point (0, 0, 0) (and 0 as
 * the fourth value). `lens` (may be NULL) gives the optical centre, focal
 * lengths and distance scale; without it the driver's lens parameters for
 * img_w x img_h are used with scale 1 (0 when the driver has none): while
 * the driver undistorts images of that size (FILTER_ID_UNDISTORT), the
 * undistortion's new camera, which is what an undistorted image shows.
 * `pcl_len` counts floats: as many whole points as fit are written, in
 * pixel order. Returns the number of points written; 0 for a closed device
 * or missing lens parameters. */
QVORO_API int32_t qvoro_frame_get_pcl(qvoro_dev_t *dev, float *pcl, int32_t pcl_len,
                                      const float *dist, int32_t dist_len, int32_t img_w,
                                      int32_t img_h, const qvoro_pcl_lens_t *lens) QVORO_NOEXCEPT;
/* Four floats per point: x, y, z and d', or with `pseudo_color` non-zero
 * the library colour map's colour word (see qv_cmap_get_color; range as
 * the last qvoro_cmap_ call set it) of d' in whole millimetres, converted
 * to float by value (e.g. 0xFF0000 is stored as 16711680.0f). */
QVORO_API int32_t qvoro_frame_get_pcl_xyzd(qvoro_dev_t *dev, float *pcl, int32_t pcl_len,
                                           const float *dist, int32_t dist_len, int32_t img_w,
                                           int32_t img_h, int32_t pseudo_color,
                                           const qvoro_pcl_lens_t *lens) QVORO_NOEXCEPT;
/* The lens parameters the point clouds use without a caller's lens: the
 * driver's for img_w x img_h images (the undistortion's new camera, without
 * distortion, while the driver undistorts them). False (lens untouched) for
 * a closed device or a driver without lens parameters for that size. */
QVORO_API bool qvoro_dev_lens_get(qvoro_dev_t *dev, int32_t img_w, int32_t img_h,
                                  qvoro_lens_param_t *lens) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Sensor drivers                                                           */
/* ------------------------------------------------------------------------ */

/* need_data / frame_raw_proc: the driver kept or wants to be asked again. */
#define DRV_RET_CONSUMED 0xDCBA

/* Output kinds of frame_decode. */
#define QVORO_DRV_OUT_DIST 1
#define QVORO_DRV_OUT_GRAY 2

typedef struct qvoro_drv qvoro_drv_t;

/* Operations of a sensor family: one table per family, shared by its
 * registry rows (docs/drivers.md tells how to add one). Every operation gets
 * the device's own driver record first: `drv->dev` is the device and
 * `drv->priv` the state init made. A slot may be NULL; the library then
 * skips it as said below. No operation runs on a transport thread: each runs
 * on the application thread inside the library call named, so operations of
 * one device can run on several threads at once and must guard the state
 * they share. */
typedef struct qvoro_drv_ops {
    /* Device open, once, right after the row was found: stores `dev` in
     * drv->dev, allocates drv->priv and sets the camera up. False (or NULL)
     * fails the open ("Driver init failed"). */
    bool (*init)(qvoro_drv_t *drv, qvoro_dev_t *dev);
    /* Device close, after the capture stopped, the transport closed and the
     * calls in progress ended: releases drv->priv. */
    void (*uninit)(qvoro_drv_t *drv);
    /* Each frame the capture takes from the stream (inside qvoro_cap_wait
     * and the retrieval calls), before it is handed on: fills `info` from
     * the parser's record. False (or NULL): logged, `info` cleared, the frame
     * still goes on. */
    bool (*frame_get_info)(qvoro_drv_t *drv, qvoro_frame_info_t *info,
                           const qv_stream_finfo_t *sinfo);
    /* The distance and gray readout calls, once per request: distance in mm
     * (kind QVORO_DRV_OUT_DIST) or gray (QVORO_DRV_OUT_GRAY) as 16-bit
     * values into dst (dst_len bytes) from the raw frame (raw_len bytes) and
     * its information. Returns the bytes written, or a negative value (the
     * readout logs it and fails) for a frame it does not decode. */
    int32_t (*frame_decode)(qvoro_drv_t *drv, uint16_t *dst, uint32_t dst_len, int32_t kind,
                            const uint8_t *raw, uint32_t raw_len,
                            const qvoro_frame_info_t *info);
    /* The retrieval calls, before they read the stream; called only when
     * frame_raw_proc is there too. `buf` is the caller's buffer (NULL when
     * none was given) of `buf_len` bytes, wanted for `frames` frames: the
     * driver never writes past buf_len, and a frame longer than the space
     * left is cut to it, as the stream's frames are. 0: nothing to give;
     * > 0: that many frames placed in `buf` and the first one's information
     * in `info`, handed out instead of the stream's; DRV_RET_CONSUMED: ask
     * again. */
    int32_t (*need_data)(qvoro_drv_t *drv, uint8_t *buf, uint32_t buf_len, int32_t frames,
                         qvoro_frame_info_t *info);
    /* The retrieval calls, once for each batch they fetched from the stream
     * whole into the caller's buffer (frames = 1 for get_frame, snapshot and
     * a one-frame get_frames), after the recording saw it: may rework it in
     * place. A frame reaches it at most once; frames that only go to the
     * frame-ready callback never do. DRV_RET_CONSUMED: the driver kept the
     * batch; it is dropped and the next one fetched. Any other value lets it
     * through. */
    int32_t (*frame_raw_proc)(qvoro_drv_t *drv, uint8_t *buf, int32_t frames,
                              qvoro_frame_info_t *info);
    /* The point-cloud readout when the caller gives no lens: the family's
     * lens record for a w x h frame, or, for images the driver undistorts,
     * the undistortion's new camera without distortion. False (nothing
     * written): no point cloud. NULL: none either, logged "Cannot generate
     * PCL: no lens parameter in driver." */
    bool (*lens_param_get)(qvoro_drv_t *drv, qvoro_lens_param_t *lens, int32_t w, int32_t h);
    /* Never called by the library; kept for the table's layout. Returns 0. */
    int32_t (*reserved1)(qvoro_drv_t *drv);
    /* Parameter set, after the camera acknowledged QVORO_PARAM_INTG_TIME
     * (which = 0) or QVORO_PARAM_HDR_INTG_TIME (which = 1), on the thread
     * that set it (the driver's own writes included). */
    void (*on_update_intg_time)(qvoro_drv_t *drv, uint16_t time, int32_t which);
    /* Parameter set, after QVORO_PARAM_MODE was acknowledged. */
    void (*on_update_mode)(qvoro_drv_t *drv, uint32_t mode);
    /* Parameter set, after QVORO_PARAM_MOD_FREQ was acknowledged, and
     * capture start when the frequency read back differs from the last one
     * the library saw; `flag` is always 0. */
    void (*event_freq_change)(qvoro_drv_t *drv, uint32_t freq_hz, int32_t flag);
    /* Parameter set, after QVORO_PARAM_RAW_DIV was acknowledged. */
    void (*on_update_raw_div)(qvoro_drv_t *drv, uint16_t div);
    /* Never called by the library; kept for the table's layout. Returns 0
     * (the TI stub returns `b`). */
    int32_t (*reserved2)(qvoro_drv_t *drv, int32_t a, int32_t b);
    /* Loads the calibration, despite its name: device open calls it once,
     * right after init succeeded, on the opening thread, with unused_a and
     * unused_b 0 and `when` 2 (at device open). It takes the local
     * calibration file when that is current, else downloads the camera's
     * (qvoro_param_load_from_dev), then mounts it. >= 0: done (a family
     * without calibration returns unused_b); negative: logged ("Load
     * calibration data failed"), the device stays open with uncalibrated
     * distance. */
    int32_t (*calib_save)(qvoro_drv_t *drv, int32_t unused_a, int32_t unused_b, int32_t when);
    /* Never called by the library; kept for the table's layout. Returns 1. */
    int32_t (*reserved3)(qvoro_drv_t *drv);
    /* qvoro_filter_enable passes its arguments through: a FILTER_ID_* and
     * its argument (below). True: accepted; an id the family does not know:
     * false. */
    bool (*filter_enable)(qvoro_drv_t *drv, uint32_t filter_id, void *arg);
    /* qvoro_filter_disable passes its id through. True: accepted. */
    bool (*filter_disable)(qvoro_drv_t *drv, uint32_t filter_id);
} qvoro_drv_ops_t;

/* A driver record: a row of the static registry, or an open device's own
 * copy of its row. */
struct qvoro_drv {
    const char *name;            /* display name */
    const char *model;           /* two-character model code */
    const qvoro_drv_ops_t *ops;  /* the family's operations */
    qvoro_dev_t *dev;            /* set by init */
    void *priv;                  /* driver state, from init to uninit */
};

/* Filter ids of qvoro_filter_enable / qvoro_filter_disable, with the
 * argument filter_enable takes. */
#define FILTER_ID_UNDISTORT 0     /* none: undistort output of the lens size */
#define FILTER_ID_PIXEL_CALIB 1   /* none: calibrated distance (needs mounted data) */
#define FILTER_ID_SPATIAL 2       /* uint8_t level: spatial chain, runs above 1 */
#define FILTER_ID_MIN_AMP 4       /* uint16_t minimum amplitude */
#define FILTER_ID_AUTO_INTG 5     /* uint16_t tolerated bad samples, per mille */
#define FILTER_ID_DCS_CHECK 6     /* uint16_t */
#define FILTER_ID_TEMP_MONITOR 7  /* uint16_t, kept */
#define FILTER_ID_HDR 8           /* uint16_t[2]: both integration times */
#define FILTER_ID_OFFSET 9        /* int32_t distance offset, mm */
#define FILTER_ID_SPORT_MODE 10   /* uint8_t mode 0, 1 or 2 */
#define FILTER_ID_SYS_CALIB 11    /* none: camera's system calibration */
#define FILTER_ID_RAW_DIV 12      /* uint16_t divisor of format-11 frames */

/* Threads: any thread, any time (the registry does not change).
 *
 * The registry row whose model code is the middle token of the device's
 * product string, or NULL. The row is static: it is not bound to `dev`. */
QVORO_API qvoro_drv_t *qvoro_drv_find(qvoro_dev_t *dev) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Image processing: filters                                                */
/* ------------------------------------------------------------------------ */
/* Images are width x height samples, row-major, rows packed. Neighbourhood
 * filters replicate the border: a neighbour outside the image is read at the
 * nearest position inside it. No sample value is special here (0 and the
 * reserved distance codes are filtered like any value) except in the hole
 * fills. The functions are reentrant and run on the caller's thread; on a
 * bad size or argument they log the reason and leave dst untouched. Unless
 * a function says otherwise dst and src must not overlap. A filter that
 * runs out of memory logs "malloc failed" under its name and returns with
 * dst untouched. */

/* Exact median of the 3 x 3 / 5 x 5 window; width and height >= 2. */
QVORO_API void qv_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) QVORO_NOEXCEPT;
QVORO_API void qv_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height) QVORO_NOEXCEPT;
/* Exact median of the kernel x kernel window. Kernel 3 and 5 are the fixed
 * variants above; any other kernel must be odd, >= 3 and below twice the
 * width and twice the height. Allocates its working list per call. */
QVORO_API void qv_median2d_u16(uint16_t *dst, const uint16_t *src, int width, int height, int kernel) QVORO_NOEXCEPT;

/* 3 x 3 binomial (1 2 1 / 2 4 2 / 1 2 1) / 16, floored; width, height >= 2. */
QVORO_API void qv_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) QVORO_NOEXCEPT;
/* Recursive (third-order IIR) Gaussian: cost independent of sigma, edges
 * continued with the edge sample, single precision. dst may equal src.
 * Sigma below 0.5 (or NaN) filters as sigma 0.5. Sizes below 1 (or null
 * buffers) do nothing. Allocates its work buffers per call. */
QVORO_API void qv_gauss2d_iir_f32(float *dst, const float *src, int width, int height, float sigma) QVORO_NOEXCEPT;
/* The same on 16-bit samples; results truncated toward zero. */
QVORO_API void qv_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int width, int height, float sigma) QVORO_NOEXCEPT;
/* Size-checking forms (heights before widths): refuse, with a log line,
 * images of different sizes. */
QVORO_API void qvalgo_gauss2d_iir_f32(float *dst, int dst_height, int dst_width, const float *src,
                                     int src_height, int src_width, float sigma) QVORO_NOEXCEPT;
QVORO_API void qvalgo_gauss2d_iir_u16(uint16_t *dst, int dst_height, int dst_width, const uint16_t *src,
                                     int src_height, int src_width, float sigma) QVORO_NOEXCEPT;

/* Recursive edge-preserving (bilateral) filter. The caller owns the record;
 * qv_bpf2d_iir_init allocates its buffers for one image size, uninit frees
 * them. One state serves one call at a time. */
typedef struct qv_bpf2d_iir {
    uint32_t width;        /* image size the state was built for */
    uint32_t height;       /* its height */
    float sigma_spatial;   /* spatial extent, relative to the image size */
    float sigma_range;     /* range extent, relative to range_max - range_min */
    float range_min;       /* sample differences up to this weigh 1 */
    float range_max;       /* differences from this on get the last weight */
    float *range_table;    /* count weights, owned */
    uint32_t count;        /* range_max - range_min + 1 */
    float alpha_h;         /* spatial decay per pixel along rows */
    float alpha_v;         /* spatial decay per pixel along columns */
    uint16_t *output;      /* destination of the call in progress */
    float *row_num;        /* width x height, owned: row-pass numerators (in column strips) */
    float *row_den;        /* width x height, owned: row-pass denominators (in column strips) */
    float *line_buf[6];    /* scratch lines, 32 x max(width, height) floats each, owned */
} qv_bpf2d_iir_t;

/* Clears *state and builds it for width x height (each at most 40960) and
 * range_min <= range_max. Returns 1 when ready, 0 on failure (nothing left
 * allocated). */
QVORO_API int qv_bpf2d_iir_init(qv_bpf2d_iir_t *state, uint32_t width, uint32_t height,
                                float sigma_spatial, float sigma_range, uint16_t range_min,
                                uint16_t range_max) QVORO_NOEXCEPT;
/* Filters src into dst; width and height must be the state's. */
QVORO_API void qv_bpf2d_iir(qv_bpf2d_iir_t *state, uint16_t *dst, const uint16_t *src, int width, int height) QVORO_NOEXCEPT;
/* Frees the state's buffers; null, repeated or after a failed init: harmless. */
QVORO_API void qv_bpf2d_iir_uninit(qv_bpf2d_iir_t *state) QVORO_NOEXCEPT;

/* Floor of the mean of the eight neighbours (centre excluded). */
QVORO_API void qv_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) QVORO_NOEXCEPT;
/* Flying pixels: a pixel whose Sobel response on the quartered samples,
 * squared (modulo 2^32), exceeds threshold >> 4 becomes 0; others are kept. */
QVORO_API void qv_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, uint32_t threshold) QVORO_NOEXCEPT;
/* Hole fills. A hole is a sample that is <= 0 read as signed 16-bit (0 and
 * every value >= 32768). A hole takes the signed maximum of its 8 (3 x 3) or
 * 24 (5 x 5) neighbours; other samples are copied. With in_place != 0, src
 * is first copied to dst and dst is filtered in raster order, so filled
 * values feed later pixels (dst and src may then be the same buffer). */
QVORO_API void qv_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, int in_place) QVORO_NOEXCEPT;
QVORO_API void qv_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height, int in_place) QVORO_NOEXCEPT;
/* One raster pass giving each hole the value of its nearest already known
 * neighbour (smallest label, ties: top-left, top-right, left, right,
 * bottom-left, bottom-right, top, bottom). dst may equal src. Allocates a
 * label image per call. */
QVORO_API void qv_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int width, int height) QVORO_NOEXCEPT;


/* ------------------------------------------------------------------------ */
/* Image processing: lens undistortion, colour maps, math                   */
/* ------------------------------------------------------------------------ */

/* Threads: the functions of this family keep no state of their own. A map
 * or colour-map record may be read by any number of calls at once but not
 * while it is built, updated or released; qvoro_cmap_* use the library
 * colour map (see qvoro_cmap_dist_u16_to_RGB); the math calls are
 * reentrant. All may be called from callbacks.
 *
 * Lens undistortion map: for every output pixel the index of the source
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
QVORO_API int32_t qv_calib_len_init_map(qv_len_map_t *map, const qvoro_lens_param_t *lens) QVORO_NOEXCEPT;
/* Releases a present map, then builds anew as qv_calib_len_init_map. */
QVORO_API int32_t qv_calib_len_update_map(qv_len_map_t *map, const qvoro_lens_param_t *lens) QVORO_NOEXCEPT;
/* Frees a present map; on a record without one it does nothing. */
QVORO_API void qv_calib_len_uninit_map(qv_len_map_t *map) QVORO_NOEXCEPT;
/* dst[i] = src[map[i]], or `invalid` where the map has no source pixel, for
 * the first min(dst_len, map size) pixels. src and dst are distinct. Returns
 * 1, or 0 (dst untouched, logged) when src_w x src_h is not the map's size.
 * Any number of undistortions may share one map, but not while it is
 * rebuilt. */
QVORO_API int32_t qv_calib_len_undistort_u16(const qv_len_map_t *map, uint16_t *dst,
                                             int32_t dst_len, const uint16_t *src,
                                             int32_t src_w, int32_t src_h, int32_t invalid) QVORO_NOEXCEPT;
QVORO_API int32_t qv_calib_len_undistort_f32(const qv_len_map_t *map, float *dst,
                                             int32_t dst_len, const float *src, int32_t src_w,
                                             int32_t src_h, float invalid) QVORO_NOEXCEPT;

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
QVORO_API void qv_cmap_init(qv_cmap_t *cmap, int32_t count) QVORO_NOEXCEPT;
/* Frees the palette; the record colours black until initialised again. */
QVORO_API void qv_cmap_uninit(qv_cmap_t *cmap) QVORO_NOEXCEPT;
/* Range in millimetres (either order). Equal ends keep the previous range
 * and set the scales to `count` and 255. */
QVORO_API void qv_cmap_set_range(qv_cmap_t *cmap, int32_t range_min, int32_t range_max) QVORO_NOEXCEPT;
/* Colour of a distance: black outside (min, max] and for 65300; the far end
 * of the range is dark blue, the near end dark red. */
QVORO_API uint32_t qv_cmap_get_color(const qv_cmap_t *cmap, int32_t value) QVORO_NOEXCEPT;
/* Gray word of a distance: 0 below min, white above max, linear between. */
QVORO_API uint32_t qv_cmap_get_gray(const qv_cmap_t *cmap, int32_t value) QVORO_NOEXCEPT;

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
                                             uint16_t range_max) QVORO_NOEXCEPT;
/* The same for metres (range in metres too). */
QVORO_API int32_t qvoro_cmap_dist_f32_to_RGB(uint8_t *dst, int32_t dst_len, const float *src,
                                             int32_t src_len, int32_t outfmt, float range_min,
                                             float range_max) QVORO_NOEXCEPT;
/* Same as qvoro_cmap_dist_f32_to_RGB. */
QVORO_API int32_t qvoro_cmap_float(uint8_t *dst, int32_t dst_len, const float *src,
                                   int32_t src_len, int32_t outfmt, float range_min,
                                   float range_max) QVORO_NOEXCEPT;
/* Gray image to one byte per pixel, the mean valid sample (below 32768) at
 * 128 when balance is 640; larger balances brighten. Writes src_len bytes:
 * dst must hold them (dst_len is not consulted). Returns src_len. */
QVORO_API int32_t qvoro_cmap_gray_u16_to_IR(uint8_t *dst, int32_t dst_len, const uint16_t *src,
                                            int32_t src_len, int32_t balance) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_cmap_gray_f32_to_IR(uint8_t *dst, int32_t dst_len, const float *src,
                                            int32_t src_len, int32_t balance) QVORO_NOEXCEPT;

/* Fits y = slope * x + intercept with exact integer sums. n < 1 gives NaN
 * results; equal x give NaN slope and intercept, equal y a NaN r2. `r2`
 * (coefficient of determination) may be NULL. */
QVORO_API void qv_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int32_t n,
                                      float *slope, float *intercept, float *r2) QVORO_NOEXCEPT;
/* Weighted (w may be NULL) least-squares polynomial: coef[j] is the factor of
 * x^j, j < order. Needs n >= order distinct x; otherwise, and for n < 1, the
 * coefficients and r2 are NaN. Allocates per call. */
QVORO_API void qv_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w,
                                          int32_t n, float *coef, int32_t order, float *r2) QVORO_NOEXCEPT;
/* Prints an arctangent table of `count` entries as C source to stdout.
 * Returns the result of writing the closing line. */
QVORO_API int32_t qv_math_lut_print_arctan2(int32_t count) QVORO_NOEXCEPT;

/* atan2(i, 4095) in phase units (32768 per turn), i = 0..4095. */
#define ARCTAN2_LUT_NUM 4096
QVORO_API extern const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM];

/* ------------------------------------------------------------------------ */
/* Frame files and recordings                                               */
/* ------------------------------------------------------------------------ */

/* Threads: a file descriptor is used by one call at a time; different
 * descriptors on any threads at once, from callbacks too.
 *
 * Frame files: one text header line ("QV_DIST,U16,640,480\n" and the like)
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
QVORO_API int32_t qvoro_file_open(const char *path, const char *mode) QVORO_NOEXCEPT;
/* Closes the descriptor and forgets its remembered header. Returns the
 * close result (0 on success). */
QVORO_API int32_t qvoro_file_close(int32_t fd) QVORO_NOEXCEPT;

/* Saves `len` raw samples (any whole number of w x h x n frames) as U16 or
 * U32. `tag` is one word naming the frame kind; an empty tag makes a file
 * that cannot be loaded. Returns 1, or 0 (logged; nothing written for bad
 * arguments or formats). */
QVORO_API int32_t qvoro_frame_save_raw(int32_t fd, int32_t fmt, const uint16_t *raw, int32_t len,
                                       int32_t w, int32_t h, int32_t n, const char *tag) QVORO_NOEXCEPT;
/* Saves the whole w x h frames among `len` distances (metres) as F32, or as
 * millimetres U32 / U16 (truncated, wrapping). Returns 1 or 0. */
QVORO_API int32_t qvoro_frame_save_distance(int32_t fd, int32_t fmt, const float *dist,
                                            int32_t len, int32_t w, int32_t h) QVORO_NOEXCEPT;
/* Saves at most one w x h gray frame as U16 or U8 (truncated, wrapping).
 * Returns 1 or 0. */
QVORO_API int32_t qvoro_frame_save_gray(int32_t fd, int32_t fmt, const float *gray, int32_t len,
                                        int32_t w, int32_t h) QVORO_NOEXCEPT;

/* Loads the next frame: the whole frame is consumed from the file and
 * min(cap, frame samples) samples are delivered. Returns that count, or 0 on
 * a bad header, a truncated frame (both logged) or the end of the file. Out
 * parameters may be NULL. The raw tag is delivered (NUL-terminated, cut to
 * tag_size) only by the call that parsed the header, empty otherwise. */
QVORO_API int32_t qvoro_frame_load_raw(int32_t fd, uint16_t *dst, int32_t cap, int32_t *w,
                                       int32_t *h, int32_t *n, char *tag, int32_t tag_size) QVORO_NOEXCEPT;
/* Distances in metres (U32 and U16 files are divided by 1000). */
QVORO_API int32_t qvoro_frame_load_distance(int32_t fd, float *dst, int32_t cap, int32_t *w,
                                            int32_t *h) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_frame_load_gray(int32_t fd, float *dst, int32_t cap, int32_t *w,
                                        int32_t *h) QVORO_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Device data: calibration files, download, data and firmware transfer     */
/* ------------------------------------------------------------------------ */

/* Threads: one descriptor (qvoro_param_t) per call at a time; different
 * descriptors at once on any threads. qvoro_param_load_from_dev is a device
 * call that takes the device's capture over: not from the device's
 * callbacks, and a capture another thread runs on the device ends. */

#define QVORO_PARAM_HDR_SIZE 1202 /* calibration file header bytes */
#define QVORO_PARAM_BLK_MAX 8     /* room in the descriptor; files carry at most 7 */

/* Descriptor of a verified calibration parameter file. The caller provides
 * the storage; qvoro_param_open_file fills it and keeps the file open for
 * reading until qvoro_param_close. */
typedef struct qvoro_param {
    char name[128];                           /* cleared; not used */
    FILE *file;                               /* the verified file while open */
    uint8_t header[QVORO_PARAM_HDR_SIZE];     /* the file header as read */
    uint8_t blk_hdr[QVORO_PARAM_BLK_MAX][5];  /* per block: type, little-endian length */
    uint32_t blk_pos[QVORO_PARAM_BLK_MAX];    /* file offset of each block's data */
    uint8_t opened;                           /* set while `file` is held */
} qvoro_param_t;

/* Verifies the calibration parameter file at `path` (header magic and
 * checksum, lens range, block table, block sizes and checksum, path length
 * of at most 127 characters). 1: verified, `param` holds the open file;
 * 0: rejected (reason in the log), no file held. */
QVORO_API int32_t qvoro_param_open_file(qvoro_param_t *param, const char *path) QVORO_NOEXCEPT;
/* Closes the file of an open descriptor; NULL or closed: nothing happens. */
QVORO_API void qvoro_param_close(qvoro_param_t *param) QVORO_NOEXCEPT;
/* Downloads the camera's calibration pack (data-upload mode, frames of
 * format 171) and installs it as the device's calibration parameter file
 * (qvoro_get_param_absolute_name), unzipping a zip pack into the path
 * prefix. Stops capture and replaces the capture configuration (4 frame
 * buffers, no callbacks, no recording); capture is left stopped and the
 * camera back in normal mode. Blocks on the caller's thread while the pack
 * streams. True only when a calibration file was installed. */
QVORO_API bool qvoro_param_load_from_dev(qvoro_dev_t *dev) QVORO_NOEXCEPT;


/* ------------------------------------------------------------------------ */
/* Data and firmware transfer: writing images into the camera's flash areas */
/* and reading areas back                                                   */
/* ------------------------------------------------------------------------ */

/* Vendor request of the transfer commands and records. */
#define QVORO_USB_REQ_DATA 0xCC
/* Largest image a transfer writes (6 MiB). */
#define QVORO_XFER_IMAGE_MAX 6291456u
/* Data type that erases the area and writes nothing. */
#define QVORO_XFER_TYPE_ERASE 0xFFu

/* Phases a progress callback reports. */
#define QVORO_XFER_PHASE_ERASE 0  /* done 0 of the image size at the erase
                                     request, done = total when it ended */
#define QVORO_XFER_PHASE_WRITE 1  /* image bytes the camera acknowledged */
#define QVORO_XFER_PHASE_READ 2   /* area bytes received */
#define QVORO_XFER_PHASE_FINISH 3 /* milliseconds of the wait for the camera's
                                     restart, about once a second */

/* Progress of a transfer on `dev`: `done` of `total` in the phase's unit;
 * within one phase `done` never falls and its last call has done = total. */
typedef void (*qvoro_xfer_progress_cb_t)(qvoro_dev_t *dev, uint32_t done, uint32_t total,
                                         int32_t phase, void *user);

/* Sets (NULL clears) the progress callback of the transfers run through the
 * device handle (qvoro_firmware_upgrade, qvoro_data_download,
 * qvoro_data_upload). It is called on the thread that runs the transfer,
 * inside that call; it must not close the device. The transport-level
 * calls below report no progress. False for a handle that is not open. */
QVORO_API bool qvoro_xfer_set_progress_cb(qvoro_dev_t *dev, qvoro_xfer_progress_cb_t cb,
                                          void *user) QVORO_NOEXCEPT;

/* Writes the image file `file_name` into the camera's area of data type
 * `type` as version `version`: version check against the stored version,
 * erase, packets of 65,530 bytes with a CRC each, each acknowledged before
 * the next, then the wait for the camera (types 2 and 3: 7 s; types 0 and
 * 1: the device is reset with target 0 and 10 s pass). The stored version
 * must be below `version` unless it is above 64,999 (blank) or the type is
 * 3. Type 0xFF only erases (and needs an image file all the same, whose
 * size it announces); it does not wait. During the wait the console and
 * file logs are silenced; they are set back to what was in force before
 * the call when it returns (the device reset of types 0 and 1 makes the
 * handle unusable: close it and open the camera again).
 * 1: the camera acknowledged every packet (for 0xFF: completed the erase);
 * 0: the camera refused the image (wrong acknowledge, failed erase,
 * packet refused) or the data channel sent nothing; -1: a local failure
 * (file missing, empty or above 6 MiB, version not newer, failed
 * command); another negative value: the data channel's own error.
 * `reserved` is not used. */
QVORO_API int32_t qvoro_bin_data_write(qvoro_lldev_t *dev, uint8_t type, uint16_t version,
                                       uint32_t reserved, const char *file_name) QVORO_NOEXCEPT;
/* Reads the area of data type `type` into `file_name` (NULL: "calib.bin"),
 * in chunks of 450 bytes. 1 when the file was written; -1 otherwise (no
 * valid data, file not created, a chunk failed: no file is left then). */
QVORO_API int32_t qvoro_bin_data_read(qvoro_lldev_t *dev, uint8_t type,
                                      const char *file_name) QVORO_NOEXCEPT;
/* qvoro_bin_data_write(dev, type, version, 0, file_name). */
QVORO_API int32_t qvoro_ll_firmware_upgrade(qvoro_lldev_t *dev, uint8_t type, uint16_t version,
                                            const char *file_name) QVORO_NOEXCEPT;

/* The same on an open device handle, with its progress callback; -1 with
 * "Wrong params" in the log for a handle that is not open. */
QVORO_API int32_t qvoro_firmware_upgrade(qvoro_dev_t *dev, uint8_t type, uint16_t version,
                                         const char *file_name) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_data_download(qvoro_dev_t *dev, const char *file_name, uint8_t type,
                                      uint16_t version, uint32_t reserved) QVORO_NOEXCEPT;
QVORO_API int32_t qvoro_data_upload(qvoro_dev_t *dev, uint8_t type,
                                    const char *file_name) QVORO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QVORO_H */
