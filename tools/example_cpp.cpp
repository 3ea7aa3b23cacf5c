// The C++ layer in a few lines: open the first camera, set its frame rate,
// capture a few frames, print the centre distance and the centre point,
// and show the library's reason when something fails.
//   qvoro-sim -- ./qvoro-example-cpp [frames]
#include "qvoro.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 5;
    qvoro::Library lib("/dev/null");
    qvoro_log_cfg(QV_LOG_OFF, QV_LOG_OFF, QV_LOG_OFF);
    try {
        qvoro::Device dev;
        dev.set_param<uint32_t>(QVORO_PARAM_FRAME_RATE, 30);
        std::printf("opened %s at %s, %u frames/s\n", dev.product().c_str(), dev.uri().c_str(),
                    dev.param<uint32_t>(QVORO_PARAM_FRAME_RATE));
        qvoro::Capture cap(dev);
        qvoro::Frame f;
        for (int i = 0; i < frames && cap.next(f); ++i) {
            const std::vector<uint16_t> mm = dev.distance(f);
            const std::vector<float> pts = dev.point_cloud(f);
            const size_t c = (f.height() / 2) * f.width() + f.width() / 2;
            std::printf("frame %u: %ux%u, centre %u mm, point (%.3f, %.3f, %.3f) m\n",
                        unsigned(f.info.frame_idx), f.width(), f.height(), unsigned(mm[c]),
                        double(pts[3 * c]), double(pts[3 * c + 1]), double(pts[3 * c + 2]));
        }
        // A refused call: the exception carries the library's reason.
        try {
            qvoro::Device("usb://9:9");
        } catch (const qvoro::Error &e) {
            std::printf("expected failure: %s (%s)\n", e.reason().c_str(), e.code_name());
        }
    } catch (const qvoro::Error &e) {
        std::fprintf(stderr, "%s [%s]\n", e.what(), e.code_name());
        return 1;
    }
    return 0;
}
