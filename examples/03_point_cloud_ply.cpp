// 03 point cloud to PLY: one frame as points in metres, written as an ASCII
// PLY file that MeshLab, CloudCompare or Open3D open.
//   qvoro-sim -- ./03_point_cloud_ply [out.ply]
#include <qvoro.hpp>

#include <cstdio>
#include <vector>

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "cloud.ply";
    qvoro::Library lib("/dev/null");
    try {
        qvoro::Device dev;
        qvoro::Capture cap(dev);
        const qvoro::Frame f = cap.next();
        const std::vector<float> xyz = dev.point_cloud(f); // x y z per pixel, driver's lens

        std::vector<size_t> keep; // pixels without a measurement have z 0
        for (size_t i = 0; i < xyz.size() / 3; ++i)
            if (xyz[3 * i + 2] > 0)
                keep.push_back(i);

        FILE *out = std::fopen(path, "w");
        if (!out)
            return 1;
        std::fprintf(out, "ply\nformat ascii 1.0\nelement vertex %zu\n"
                          "property float x\nproperty float y\nproperty float z\nend_header\n",
                     keep.size());
        for (size_t i : keep)
            std::fprintf(out, "%.4f %.4f %.4f\n", double(xyz[3 * i]), double(xyz[3 * i + 1]),
                         double(xyz[3 * i + 2]));
        std::fclose(out);
        std::printf("%zu points of %ux%u written to %s\n", keep.size(), f.width(), f.height(), path);
    } catch (const qvoro::Error &e) {
        std::fprintf(stderr, "%s: %s\n", e.what(), e.reason().c_str());
        return 1;
    }
    return 0;
}
