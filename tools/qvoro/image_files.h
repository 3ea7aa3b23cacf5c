// Picture and point-cloud files the capture writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// PNG of width x height samples, rows packed: 8-bit gray, 8-bit RGB
// (3 bytes per pixel) or 16-bit gray (host-order samples, stored big-endian
// as PNG wants). Returns an empty string, or why the file was not written.
std::string write_png_gray8(const std::string &path, int width, int height, const uint8_t *px);
std::string write_png_rgb8(const std::string &path, int width, int height, const uint8_t *px);
std::string write_png_gray16(const std::string &path, int width, int height, const uint16_t *px);

// One point of a coloured cloud.
struct ColouredPoint {
    float x, y, z;    // metres
    uint8_t r, g, b;
};

// Binary little-endian PLY: float x y z, uchar red green blue per vertex,
// `comment` as a header comment line. Returns "" or why it failed.
std::string write_ply(const std::string &path, const std::vector<ColouredPoint> &points,
                      const std::string &comment);

} // namespace tool
