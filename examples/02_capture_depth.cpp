// 02 capture depth with the C++ layer: a few frames, each turned into
// distances in millimetres and metres.
//   qvoro-sim -- ./02_capture_depth_cpp [frames]
#include <qvoro.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 5;
    qvoro::Library lib("/dev/null");
    try {
        qvoro::Device dev; // the first camera
        qvoro::Capture cap(dev);
        qvoro::Frame f;
        for (int i = 0; i < frames && cap.next(f); ++i) {
            const std::vector<uint16_t> mm = dev.distance(f);
            const std::vector<float> m = dev.distance_m(f);
            const size_t centre = (f.height() / 2) * f.width() + f.width() / 2;
            unsigned far = 0; // values above 60000 are codes, not distances
            for (uint16_t d : mm)
                far = d <= 60000 ? std::max(far, unsigned(d)) : far;
            std::printf("frame %u: %ux%u, centre %u mm = %.3f m, farthest %u mm\n", unsigned(f.info.frame_idx),
                        f.width(), f.height(), unsigned(mm[centre]), double(m[centre]), far);
        }
    } catch (const qvoro::Error &e) {
        std::fprintf(stderr, "%s: %s\n", e.what(), e.reason().c_str());
        return 1;
    }
    return 0;
}
