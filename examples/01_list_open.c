/* 01 list and open: the cameras on the bus, then the first one opened.
 *   qvoro-sim --cameras 2 -- ./01_list_open */
#include <qvoro.h>
#include <stdio.h>

int main(void) {
    qvoro_init("/dev/null");

    qvoro_dev_t cams[8];
    int32_t n = qvoro_dev_list(cams, 8);
    printf("%d camera(s)\n", (int)n);
    for (int32_t i = 0; i < n; ++i) {
        char uri[300];
        qvoro_dev_get_uri(&cams[i], uri, sizeof uri);
        printf("  %s\n", uri);
    }
    if (n <= 0) {
        qvoro_uninit();
        return 1;
    }

    qvoro_dev_t *dev = qvoro_dev_open(&cams[0]);
    if (!dev) {
        printf("open failed: %s\n", qvoro_last_error()->text);
        qvoro_uninit();
        return 1;
    }
    printf("opened %s, serial %s\n", dev->product, dev->serial);
    qvoro_dev_close(dev);
    qvoro_uninit();
    return 0;
}
