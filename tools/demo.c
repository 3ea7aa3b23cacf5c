/* qvoro-demo: the road from camera to application with the public API only.
 * Lists the cameras, opens the first, reads a few parameters, captures raw
 * frames and prints what arrived. Run it on the camera emulator:
 *   build/sim/qvoro-sim --cameras 2 --model E2,T0 -- build/tools/qvoro-demo
 * Optional arguments: the log file (default qvoro-demo.log), the number of
 * frames (default 30). */
#include <qvoro.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_CAMERAS 8
/* 4 MiB, the capacity passed with every retrieval call. */
#define FRAME_BYTES (4u * 1024u * 1024u)

/* A plain counter is enough, because on_frame runs on the same thread that prints it. */
static uint32_t g_callbacks;

/* Runs on this thread, inside the retrieval call that delivers the frame. */
static void on_frame(qvoro_dev_t *dev, qvoro_frame_t *frame) {
    (void)dev;
    (void)frame;
    ++g_callbacks;
}

static bool on_error(qvoro_dev_t *dev, int32_t err, int32_t data) {
    (void)dev;
    /* Only reports the error. The capture loop ends on the result of qvoro_cap_get_frames, not on
       anything decided here. */
    fprintf(stderr, "capture error %s (%d)\n", qvoro_error_name(err), (int)data);
    return true;
}

/* Returns 0 when the read fails, so a caller cannot tell that from a parameter whose value is 0. */
static uint32_t get_u32(qvoro_dev_t *dev, uint32_t id) {
    qvoro_param_item_t item;
    memset(&item, 0, sizeof item);
    item.id = id;
    if (!qvoro_param_batch_get(dev, &item, 1))
        return 0;
    uint32_t v;
    /* Copying avoids reading the byte array through a uint32_t pointer, which could break
       alignment and aliasing rules. */
    memcpy(&v, item.value, sizeof v);
    return v;
}

int main(int argc, char **argv) {
    const char *log_path = argc > 1 ? argv[1] : "qvoro-demo.log";
    int frames = argc > 2 ? atoi(argv[2]) : 30;
    /* atoi yields 0 for text that is not a number, so such an argument captures one frame. */
    if (frames < 1)
        frames = 1;

    qvoro_init(log_path);
    printf("libqvoro %s, log in %s\n", QVORO_VERSION_STRING, log_path);

    /* Static storage starts out zeroed and lasts for the whole run; the entry opened below lives
       in it. */
    static qvoro_dev_t cams[MAX_CAMERAS];
    int32_t n = qvoro_dev_list(cams, MAX_CAMERAS);
    printf("%d camera(s) found\n", (int)n);
    for (int32_t i = 0; i < n; ++i) {
        char uri[300];
        printf("  [%d] %s\n", (int)i, qvoro_dev_get_uri(&cams[i], uri, sizeof uri) ? uri : "?");
    }
    /* Covers a negative result as well as an empty bus; the loop above prints nothing in either
       case. */
    if (n <= 0) {
        fprintf(stderr, "no camera found: run the demo on the emulator (see README)\n");
        qvoro_uninit();
        return 2;
    }

    qvoro_dev_t *dev = qvoro_dev_open(&cams[0]);
    if (!dev) {
        fprintf(stderr, "cannot open the camera (reason in %s)\n", log_path);
        qvoro_uninit();
        return 2;
    }
    printf("opened %s, serial %s, hw %u sw %u\n", dev->product, dev->serial,
           (unsigned)dev->version.hw, (unsigned)dev->version.sw);
    printf("modulation %u Hz, %u frames/s\n", (unsigned)get_u32(dev, QVORO_PARAM_MOD_FREQ),
           (unsigned)get_u32(dev, QVORO_PARAM_FRAME_RATE));

    qvoro_cap_set_callback_on_frame_ready(dev, on_frame);
    qvoro_cap_set_callback_on_error(dev, on_error);
    uint8_t *buf = malloc(FRAME_BYTES);
    int status = 0;
    /* If the buffer is missing, the capture is never started. Both failures continue to the shared
       cleanup, where free accepts a null pointer. */
    if (!buf || !qvoro_cap_start(dev)) {
        fprintf(stderr, "capture failed to start (reason in %s)\n", log_path);
        status = 2;
    } else {
        int got = 0;
        while (got < frames) {
            qvoro_frame_t first;
            int32_t r = qvoro_cap_get_frames(dev, 1, buf, FRAME_BYTES, &first);
            if (r < 0) {
                fprintf(stderr, "capture stopped: %s\n", qvoro_error_name(r));
                status = 2;
                break;
            }
            /* Nothing was delivered this time; try again without counting it, so got only advances
               on real frames. */
            if (r == 0)
                continue;
            ++got;
            const qvoro_frame_info_t *fi = &first.info;
            /* Prints the first three frames and the last: 1, 2, 3 and 30 by default. Temperatures
               are in tenths of a degree, so 253 prints as 25.3. */
            if (got <= 3 || got == frames)
                printf("frame %4u: format %u, %ux%u, %u bytes, board %.1f C, illumination %.1f C\n",
                       (unsigned)fi->frame_idx, (unsigned)fi->frame_format, (unsigned)fi->width,
                       (unsigned)fi->height, (unsigned)fi->frame_size, fi->temp_cb / 10.0,
                       fi->temp_ib / 10.0);
        }
        /* Reached after a full run and after a break alike, so a started capture is stopped before
           its buffer is freed and the device closed. */
        qvoro_cap_stop(dev);
        printf("%d frame(s) captured, %u callback(s)\n", got, (unsigned)g_callbacks);
    }
    free(buf);
    qvoro_dev_close(dev);
    qvoro_uninit();
    return status;
}
