/* A C11 program against the installed package: it must compile warning-free
 * and run. */
#include <qvoro.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    qvoro_init("consumer.log");
    qv_log(NULL, QV_LOG_ERR, "ERR", "[%s] hello from C\n", "main");
    uint16_t mm[4] = {0, 1000, 1500, 65535};
    float m[4];
    qv_conv_u16_f32(m, mm, 4, 0.001f);
    int ok = m[1] == 1.0f && strcmp(qvoro_error_name(QVORO_ERR_CAP_EOF), "QVORO_ERR_CAP_EOF") == 0;
    qvoro_uninit();
    printf("%s %s\n", QVORO_VERSION_STRING, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
