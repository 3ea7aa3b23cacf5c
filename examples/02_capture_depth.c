/* 02 capture depth: a few frames, each turned into distances in millimetres.
 *   qvoro-sim -- ./02_capture_depth [frames] */
#include <qvoro.h>
#include <stdio.h>
#include <stdlib.h>

#define RAW_BYTES (4u << 20)
#define MAX_PIXELS (640 * 480)

int main(int argc, char **argv) {
    int frames = argc > 1 ? atoi(argv[1]) : 5;
    qvoro_init("/dev/null");
    static qvoro_dev_t cams[8];
    /* Stays NULL both when the list is empty or fails and when the open fails, so one check below
       covers them all. */
    qvoro_dev_t *dev = qvoro_dev_list(cams, 8) > 0 ? qvoro_dev_open(&cams[0]) : NULL;
    uint8_t *raw = malloc(RAW_BYTES);
    uint16_t *mm = malloc(MAX_PIXELS * sizeof *mm);
    int status = 1;
    /* The tests short-circuit, so capture starts only with a device and both buffers; a failure
       jumps past qvoro_cap_stop. */
    if (!dev || !raw || !mm || !qvoro_cap_start(dev)) {
        printf("failed: %s\n", qvoro_last_error()->text);
        goto out;
    }
    for (int i = 0; i < frames; ++i) {
        qvoro_frame_t f;
        if (qvoro_cap_get_frames(dev, 1, raw, RAW_BYTES, &f) != 1)
            break;
        int32_t n = qvoro_frame_get_dist_u16(dev, mm, MAX_PIXELS, raw, (int32_t)f.info.frame_size, &f.info);
        if (n == 0) {
            printf("readout failed: %s\n", qvoro_last_error()->text);
            break;
        }
        /* 0 is no measurement, values above 60000 are codes. */
        unsigned lo = 65535, hi = 0, valid = 0;
        /* With no valid pixel, lo and hi keep their start values and the line prints 65535..0. */
        for (int32_t p = 0; p < n; ++p) {
            if (mm[p] == 0 || mm[p] > 60000)
                continue;
            lo = mm[p] < lo ? mm[p] : lo;
            hi = mm[p] > hi ? mm[p] : hi;
            ++valid;
        }
        /* The centre is printed unfiltered, so it can be 0 or a code; at 640x480 its index is 240
           * 640 + 320 = 153920. */
        printf("frame %u: %ux%u, %u valid pixels, %u..%u mm, centre %u mm\n", (unsigned)f.info.frame_idx,
               (unsigned)f.info.width, (unsigned)f.info.height, valid, lo, hi,
               (unsigned)mm[(f.info.height / 2) * f.info.width + f.info.width / 2]);
        /* Only finishing the last requested frame clears the failure status; an early break or a
           count of 0 exits with 1. */
        if (i == frames - 1)
            status = 0;
    }
    qvoro_cap_stop(dev);
out:
    free(mm);
    free(raw);
    if (dev)
        qvoro_dev_close(dev);
    qvoro_uninit();
    return status;
}
