// PNG files through libpng, PLY files by hand (little-endian bytes written
// explicitly, whatever the host).
#include "image_files.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

// libpng reports fatal errors by longjmp; nothing with a destructor lives
// in this function, so the jump skips no cleanup.
const char *png_rows_to_file(FILE *fp, int width, int height, int bit_depth, int colour_type,
                             png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // info is null if either allocation failed, so one test covers both. The destroy call accepts
    // a null png.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    // With null handlers a libpng error jumps back here. The jump target must be set before the
    // first writing call, and png and info are not changed afterwards, so their values are still
    // good for the cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "write error";
    }
    png_init_io(png, fp);
    // Fast compression: a capture writes several pictures per frame.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 bit_depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return nullptr;
}

// Builds the row pointers and owns both them and the file, so they are released normally even when
// png_rows_to_file returns through a jump. Returns an empty string on success, otherwise the path
// and a reason.
std::string write_png(const std::string &path, int width, int height, int bit_depth,
                      int colour_type, const uint8_t *bytes, size_t row_bytes) {
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    // libpng wants non-const row pointers but only reads from them when writing. row_bytes is the
    // distance between rows, so the pixels must be packed without padding.
    for (int r = 0; r < height; ++r)
        rows[static_cast<size_t>(r)] = const_cast<png_bytep>(bytes + row_bytes * r);
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return path + ": " + strerror(errno);
    const char *err = png_rows_to_file(fp, width, height, bit_depth, colour_type, rows.data());
    // fclose flushes the last buffered bytes and can fail on a full disk. Its error is kept only
    // if libpng did not already report one.
    if (fclose(fp) != 0 && !err)
        err = strerror(errno);
    return err ? path + ": " + err : "";
}

// Copies the bit pattern and writes its lowest byte first: 1.0f is 0x3F800000 and becomes 00 00 80
// 3F.
void put_f32(uint8_t *p, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(u >> (8 * i));
}

} // namespace

std::string write_png_gray8(const std::string &path, int width, int height, const uint8_t *px) {
    return write_png(path, width, height, 8, PNG_COLOR_TYPE_GRAY, px, size_t(width));
}

std::string write_png_rgb8(const std::string &path, int width, int height, const uint8_t *px) {
    return write_png(path, width, height, 8, PNG_COLOR_TYPE_RGB, px, size_t(width) * 3);
}

std::string write_png_gray16(const std::string &path, int width, int height, const uint16_t *px) {
    const size_t n = size_t(width) * size_t(height);
    std::vector<uint8_t> be(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // High byte first: 1500 is 0x05DC and is stored as 05 DC.
        be[2 * i] = static_cast<uint8_t>(px[i] >> 8);
        be[2 * i + 1] = static_cast<uint8_t>(px[i]);
    }
    return write_png(path, width, height, 16, PNG_COLOR_TYPE_GRAY, be.data(), size_t(width) * 2);
}

std::string write_ply(const std::string &path, const std::vector<ColouredPoint> &points,
                      const std::string &comment) {
    // The order and types of the properties must match the offsets used for the body below. The
    // comment must be a single line, since a newline in it would break the header.
    std::string header = "ply\nformat binary_little_endian 1.0\n";
    if (!comment.empty())
        header += "comment " + comment + "\n";
    header += "element vertex " + std::to_string(points.size()) +
              "\nproperty float x\nproperty float y\nproperty float z\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    // Three 4-byte floats and three colour bytes. The points are packed one by one because the
    // struct in memory may carry padding, which the format does not allow.
    constexpr size_t kVertex = 15;
    std::vector<uint8_t> body(points.size() * kVertex);
    uint8_t *p = body.data();
    for (const ColouredPoint &pt : points) {
        put_f32(p, pt.x);
        put_f32(p + 4, pt.y);
        put_f32(p + 8, pt.z);
        p[12] = pt.r;
        p[13] = pt.g;
        p[14] = pt.b;
        p += kVertex;
    }
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return path + ": " + strerror(errno);
    bool ok = fwrite(header.data(), 1, header.size(), fp) == header.size() &&
              fwrite(body.data(), 1, body.size(), fp) == body.size();
    // fclose stands first in the expression so that the file is closed even after a failed write.
    // An empty cloud is valid: a header with zero vertices and no body.
    ok = fclose(fp) == 0 && ok;
    return ok ? "" : path + ": " + strerror(errno);
}

} // namespace tool
