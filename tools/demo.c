/* qvoro-demo: starts the library, writes its log and shows what it did. */
#include <qvoro.h>
#include <stdio.h>

int main(int argc, char **argv) {
    const char *log_path = argc > 1 ? argv[1] : "qvoro-demo.log";
    qvoro_init(log_path);
    qv_log(NULL, QV_LOG_INF, "INF", "[%s] libqvoro %s demo running\n", "main", QVORO_VERSION_STRING);

    uint16_t mm[4] = {0, 500, 1500, 4000};
    float m[4];
    qv_conv_u16_f32(m, mm, 4, 0.001f);

    printf("libqvoro %s\n", QVORO_VERSION_STRING);
    printf("distances in metres: %.3f %.3f %.3f %.3f\n", m[0], m[1], m[2], m[3]);
    printf("capture error -5 is %s\n", qvoro_error_name(QVORO_ERR_CAP_TIMEOUT));
    printf("log written to %s\n", log_path);
    qvoro_uninit();
    return 0;
}
