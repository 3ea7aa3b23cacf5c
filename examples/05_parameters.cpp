// 05 parameters: read the camera's identity, change the frame rate and the
// integration time, switch a filter on and off, and see a refused value.
//   qvoro-sim -- ./05_parameters
#include <qvoro.hpp>

#include <cstdio>

int main() {
    qvoro::Library lib("/dev/null");
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_OFF, QV_LOG_OFF); // failures show through qvoro::Error
    try {
        qvoro::Device dev;
        std::printf("%s, serial %s\n", dev.product().c_str(), dev.serial().c_str());
        std::printf("modulation %u Hz\n", dev.param<uint32_t>(QVORO_PARAM_MOD_FREQ));

        dev.set_param<uint32_t>(QVORO_PARAM_FRAME_RATE, 15);
        std::printf("frame rate now %u frames/s\n", dev.param<uint32_t>(QVORO_PARAM_FRAME_RATE));
        std::printf("integration time %u us\n", unsigned(dev.param<uint16_t>(QVORO_PARAM_INTG_TIME)));

        uint8_t level = 2; // the filter's argument: its level
        dev.enable_filter(FILTER_ID_SPATIAL, &level);
        dev.disable_filter(FILTER_ID_SPATIAL);
        std::printf("spatial filter switched on and off\n");

        try {
            dev.set_param<uint32_t>(QVORO_PARAM_FRAME_RATE, 0); // the camera refuses it
        } catch (const qvoro::Error &e) {
            std::printf("refused: %s (%s)\n", e.reason().c_str(), e.code_name());
        }
    } catch (const qvoro::Error &e) {
        std::fprintf(stderr, "%s: %s\n", e.what(), e.reason().c_str());
        return 1;
    }
    return 0;
}
