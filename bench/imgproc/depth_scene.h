// A synthetic depth frame for the filter benchmarks: a sloping floor, a back
// wall, boxes and a sphere at other depths (steep edges), sensor noise, holes
// (0) and removed pixels (65300), in millimetres.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint16_t> depth_scene(int w, int h) {
    std::vector<uint16_t> img(size_t(w) * h);
    std::mt19937 rng(12345);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float u = float(x) / w, v = float(y) / h;
            float d = v > 0.6f ? 1200.0f + 2500.0f * (1.0f - v) : 3500.0f; // floor, wall
            if (u > 0.15f && u < 0.35f && v > 0.3f && v < 0.75f) d = 1800.0f;  // box
            if (u > 0.6f && u < 0.9f && v > 0.1f && v < 0.4f) d = 2600.0f - 300.0f * u;
            const float cx = u - 0.5f, cy = v - 0.55f;
            if (cx * cx + cy * cy < 0.01f) d = 900.0f + 3000.0f * (cx * cx + cy * cy); // sphere
            d += noise(rng) * d / 2000.0f;
            uint16_t s = uint16_t(d);
            const uint32_t r = rng() % 1000;
            if (r < 15) s = 0;          // dropouts
            else if (r < 20) s = 65300; // removed by the amplitude filter
            img[size_t(y) * w + x] = s;
        }
    return img;
}
