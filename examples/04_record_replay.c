/* 04 record and replay: a capture recorded to a file, then the file opened
 * like a camera and played back.
 *   qvoro-sim -- ./04_record_replay [capture.oni] */
#include <qvoro.h>
#include <stdio.h>
#include <stdlib.h>

#define RAW_BYTES (4u << 20)

/* Takes `n` frames from a running capture; returns how many came. */
static int take(qvoro_dev_t *dev, uint8_t *raw, int n) {
    int got = 0;
    qvoro_frame_t f;
    while (got < n && qvoro_cap_get_frames(dev, 1, raw, RAW_BYTES, &f) == 1)
        ++got;
    return got;
}

int main(int argc, char **argv) {
    char *path = argc > 1 ? argv[1] : "capture.oni";
    qvoro_init("/dev/null");
    uint8_t *raw = malloc(RAW_BYTES);

    /* Record: switch recording on in the capture configuration. */
    static qvoro_dev_t cams[8];
    qvoro_dev_t *cam = qvoro_dev_list(cams, 8) > 0 ? qvoro_dev_open(&cams[0]) : NULL;
    qvoro_cap_cfg_t cfg;
    if (!raw || !cam || !qvoro_cap_config_get(cam, &cfg)) {
        printf("no camera: %s\n", qvoro_last_error()->text);
        return 1;
    }
    cfg.en_save_raw = 1;
    cfg.save_file_name = path;
    if (!qvoro_cap_config_set(cam, &cfg) || !qvoro_cap_start(cam)) {
        printf("cannot record: %s\n", qvoro_last_error()->text);
        return 1;
    }
    printf("recorded %d frames to %s\n", take(cam, raw, 10), path);
    qvoro_cap_stop(cam); /* closes the recording */
    qvoro_dev_close(cam);

    /* Replay: the file opens as a device; the end of it ends the capture. */
    char uri[300];
    snprintf(uri, sizeof uri, "file://%s", path);
    qvoro_dev_t *rec = qvoro_dev_open_by_uri(uri);
    if (!rec || !qvoro_cap_start(rec)) {
        printf("cannot replay: %s\n", qvoro_last_error()->text);
        return 1;
    }
    printf("%s holds %d frames\n", path, (int)qvoro_replay_frame_count(rec));
    printf("replayed %d frames\n", take(rec, raw, 1000));
    qvoro_cap_start(rec);      /* plays from the first frame again */
    qvoro_replay_seek(rec, 7); /* the next frame handed out is frame 7 */
    printf("after a seek to frame 7: %d frames\n", take(rec, raw, 1000));
    qvoro_cap_stop(rec);
    qvoro_dev_close(rec);
    free(raw);
    qvoro_uninit();
    return 0;
}
