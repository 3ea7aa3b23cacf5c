/* Control interface of the camera emulator.
 *
 * The emulator is a stand-in for the system's libusb-1.0 (same soname,
 * libusb-1.0.so.0) with a bus of emulated cameras behind it. Programs talk
 * to the cameras through the ordinary libusb calls; tests and tools use the
 * functions below, exported from the same library, to set the cameras up,
 * inject faults and read back what the cameras saw and sent.
 *
 * Every function may be called from any thread. Camera indices run from 0 to
 * qvsim_camera_count() - 1; a function given a bad index fails (-1 or 0).
 * The bus is built on first use from the environment variable
 * QVORO_SIM_OPTIONS (the launcher sets it) and rebuilt by qvsim_configure.
 */
#ifndef QVORO_SIM_H
#define QVORO_SIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QVSIM_API __attribute__((visibility("default")))
#else
#define QVSIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds the bus from an option string, the launcher's options without the
 * program: "--cameras 2 --model E2,S1 --fps 30 --pace off ...". Tokens are
 * separated by blanks, or by line feeds when the string holds any (so fault
 * texts may contain blanks). Handles and devices of the old bus report
 * LIBUSB_ERROR_NO_DEVICE from then on. Returns 0, or -1 with a message in
 * `err` (when not null) and the bus unchanged. */
QVSIM_API int qvsim_configure(const char *options, char *err, size_t err_len);

/* The option summary printed by the launcher's --help. Static text. */
QVSIM_API const char *qvsim_options_help(void);

QVSIM_API int qvsim_camera_count(void);

/* Bus position of a camera; 0, or -1 when it is not on the bus right now. */
QVSIM_API int qvsim_camera_address(int cam, uint8_t *bus, uint8_t *port, uint8_t *address);

/* Per-camera settings; each returns 0 or -1. They take effect with the next
 * frame the camera builds. */
QVSIM_API int qvsim_set_pacing(int cam, int on);           /* keep the frame rate */
QVSIM_API int qvsim_set_scene(int cam, const char *scene); /* see qvsim_options_help */
QVSIM_API int qvsim_set_noise(int cam, double sigma);      /* samples, Gaussian */
QVSIM_API int qvsim_set_fixed_pattern(int cam, double mm); /* per-pixel offsets up to +-mm */
QVSIM_API int qvsim_set_drift(int cam, int on);            /* board temperatures warm up */
QVSIM_API int qvsim_set_format(int cam, uint16_t format);  /* frame format sent */
/* Factory calibration of an EPC camera, as --calib: "off", or
 * "FREQ[+FREQ...][:ts=N][:zip]". The camera renders 5 DRNU reference planes
 * per frequency from its pixel model as it is now (fixed pattern included;
 * boards at 30.0 / 32.0 degC, first plane at 295 mm, 300 mm apart), in the
 * calibration parameter file layout (version 150) with time stamp N
 * (default 1700000000). It describes the pack through parameter 8 and, in
 * device mode 9, streams it once per capture start as format-171 frames of
 * 153600 bytes indexed from 0; a zipped pack holds one stored entry
 * "qvoro_param_<device id>.bin". */
QVSIM_API int qvsim_set_calib(int cam, const char *setting);
/* Segmenting of the bulk stream: seg_len payload bytes per segment (0: one
 * segment per frame group), frames_per_seg whole frames in one segment (1 or
 * more, used when seg_len is 0), checksum on/off. */
QVSIM_API int qvsim_set_segmenting(int cam, uint32_t seg_len, uint32_t frames_per_seg,
                                   int checksum);

/* Faults. n counts the events affected (transfers, segments, status reads,
 * commands or frames, see each kind). */
enum qvsim_fault_kind {
    QVSIM_FAULT_NONE = 0,         /* clears every fault of the camera */
    QVSIM_FAULT_STALL = 1,        /* next n bulk-in transfers stall */
    QVSIM_FAULT_SILENT = 2,       /* n != 0: send nothing (transfers time out); 0: resume */
    QVSIM_FAULT_CORRUPT_HEADER = 3,  /* flip a byte in the next n segment headers */
    QVSIM_FAULT_CORRUPT_PAYLOAD = 4, /* flip a byte in the next n segment payloads (and in
                                        image packets received while a flash write runs) */
    QVSIM_FAULT_DROP_SEGMENT = 5, /* leave out the next n segments */
    QVSIM_FAULT_BUSY = 6,         /* answer the next n status reads with busy */
    QVSIM_FAULT_WRONG_LAST = 7,   /* next n status reads name another command */
    QVSIM_FAULT_FAIL = 8,         /* fail the next n commands with `text` */
    QVSIM_FAULT_UNPLUG = 9,       /* leave the bus after n more frames (0: now) */
    QVSIM_FAULT_NO_REENUM = 10,   /* n != 0: after leaving the bus, stay away */
    QVSIM_FAULT_HOLD_BULK = 11,   /* n != 0: bulk transfers (in and out) never end, not even
                                     when cancelled; 0: they end again */
    QVSIM_FAULT_POWER_LOSS = 12   /* the power fails as an image packet arrives after n more
                                     were stored: the transfer ends, its area stays blank, the
                                     camera leaves the bus and comes back 300 ms later */
};
QVSIM_API int qvsim_fault(int cam, int kind, int32_t n, const char *text);

/* Makes the next n event-handling calls (libusb_handle_events and its
 * kin, of any context) fail with LIBUSB_ERROR_OTHER before handling
 * anything. */
QVSIM_API int qvsim_fail_event_handling(int32_t n);

/* Puts an unplugged camera back on the bus at a new address. */
QVSIM_API int qvsim_replug(int cam);

/* One control exchange as the camera saw it. */
typedef struct qvsim_cmd {
    uint32_t seq;         /* counts every exchange of the camera from 0 */
    uint8_t request_type; /* bmRequestType */
    uint8_t request;      /* bRequest */
    uint16_t value;       /* wValue */
    uint16_t index;       /* wIndex */
    uint16_t length;      /* wLength */
    uint8_t stalled;      /* the camera refused the request */
    uint8_t status;       /* status byte of the status block after it */
    uint8_t data[24];     /* first bytes of the data stage (out or in) */
} qvsim_cmd_t;

/* Copies up to `max` records, oldest first, into `out` (may be null) and
 * returns how many the log holds (at most the last 4096 exchanges). */
QVSIM_API size_t qvsim_cmd_log(int cam, qvsim_cmd_t *out, size_t max);
QVSIM_API int qvsim_cmd_log_clear(int cam);

/* Camera-side counters. */
typedef struct qvsim_counters {
    uint64_t frames_sent;     /* frames whose last byte went out */
    uint64_t frames_skipped;  /* frames the camera let go while the host was slow */
    uint64_t segments_sent;
    uint64_t bytes_sent;      /* bulk-in bytes */
    uint64_t bytes_received;  /* bulk-out bytes */
    uint32_t clear_halts;
    uint32_t opens;
    uint32_t captures_started;
    uint32_t captures_stopped;
    uint32_t resets;
    uint32_t enumerations;    /* times the camera (re)appeared on the bus */
} qvsim_counters_t;
QVSIM_API int qvsim_get_counters(int cam, qvsim_counters_t *out);

/* What a sent frame was made from. */
typedef struct qvsim_frame_truth {
    uint64_t seq;          /* frames built by the camera before this one */
    uint16_t frame_idx;    /* index in the segment headers */
    uint16_t format;
    uint16_t width, height;
    uint32_t frame_len;    /* bytes */
    int16_t temp_cb, temp_ib; /* 0.1 degC, as sent */
    uint32_t time_word;    /* packed time of day, as sent */
    uint32_t mod_freq;     /* Hz */
    uint16_t intg[2];      /* integration times; intg[1] 0 without HDR */
    int32_t offset_mm;     /* sensor's fixed path offset added to the scene */
    float drift_mm;        /* temperature drift added to the scene */
    uint8_t corrupted;     /* a byte of it was flipped on the way out */
    uint8_t dropped;       /* part of it was left out of the stream */
} qvsim_frame_truth_t;

/* Truth of a frame recently sent (the last 256 are kept), looked up by its
 * index; 0, or -1 when unknown. */
QVSIM_API int qvsim_frame_truth(int cam, uint16_t frame_idx, qvsim_frame_truth_t *out);

/* Per-pixel truth of that frame in image row order, width x height values:
 * kind 1 the scene's radial distance in mm (for the default room, along
 * the ray the camera's lens bends onto the pixel), kind 2 the amplitude of the
 * first exposure (samples), from the camera's current scene (a scene changed
 * since the frame was sent answers with the new one). Returns the number of
 * values written or -1. */
QVSIM_API int qvsim_truth_image(int cam, uint16_t frame_idx, int kind, float *out, size_t n);

/* Camera memory. Parameter value bytes (up to 18) and their length, or -1
 * for an id never set; a register (unset registers read 0). */
QVSIM_API int qvsim_param_get(int cam, uint8_t id, uint8_t value[18]);
QVSIM_API int qvsim_reg_get(int cam, uint8_t target, uint32_t address, uint32_t *value);

/* The camera's flash: one area per data type (0 to 255; 0xFF is the area
 * an erase-only transfer erases) with its stored version (65535 while
 * blank), size and address; each holds up to 6291456 bytes unless set
 * otherwise. Images arrive through request 0xCC and the bulk-out pipe.
 * qvsim_flash_set presets an area (data NULL: blank), -1 when it does not
 * fit; qvsim_flash_get copies up to `max` bytes of it into `out` (may be
 * NULL) and returns its size (0 when blank), the version and address
 * through the pointers that are not NULL. */
QVSIM_API int qvsim_flash_set(int cam, uint8_t type, const void *data, size_t len,
                              uint16_t version);
QVSIM_API long qvsim_flash_get(int cam, uint8_t type, void *out, size_t max, uint16_t *version,
                               uint32_t *address);
/* Size of an area (an image above it is refused). */
QVSIM_API int qvsim_flash_capacity(int cam, uint8_t type, uint32_t bytes);
/* How long an erase runs (default 50 ms); acknowledges read meanwhile
 * answer status 4. */
QVSIM_API int qvsim_flash_erase_time(int cam, uint32_t ms);

/* Log level most recently applied to a libusb context (set_debug or
 * set_option), -1 before any. */
QVSIM_API int qvsim_usb_log_level(void);

#ifdef __cplusplus
}
#endif

#endif /* QVORO_SIM_H */
