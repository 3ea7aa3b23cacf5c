// Exported frame readout: distance, gray and point clouds.
#include "api/boundary.h"
#include "core/readout.h"

using qv::api::device_call;

namespace {

// Scale for distances read as float: 1500 mm times 0.001 is 1.5 m. The u16 distance call does not
// use it.
constexpr float kMetresPerMm = 0.001f;

// The image calls check the destination's size first, then the handle.
template <typename T>
int32_t image(const char *fn, qvoro_dev_t *dev, int32_t kind, float scale, T *dst,
              int32_t dst_len, const uint8_t *src, int32_t src_len,
              const qvoro_frame_info_t *finfo) {
    // A destination that does not fit ends the call with 0 before the handle is looked at, so a
    // call with both faults reports only the size.
    if (!qv::readout::dst_fits(fn, dst_len, finfo))
        return 0;
    return device_call(
        fn, dev, int32_t{0},
        [&] {
            // Picks the reader by pixel size: two bytes for uint16_t, otherwise float. It has to
            // be if constexpr, because each reader accepts only its own pointer type and the
            // unused branch would not compile. scale reaches only the float reader.
            if constexpr (sizeof(T) == 2)
                return qv::readout::image_u16(dev, kind, dst, dst_len, src, src_len, finfo);
            else
                return qv::readout::image_f32(dev, kind, scale, dst, dst_len, src, src_len, finfo);
        },
        qv::readout::wrong_params);
}

// fn carries the exported name into the log lines, since __func__ here would be "cloud".
int32_t cloud(const char *fn, qvoro_dev_t *dev, float *pcl, int32_t pcl_len, const float *dist,
              int32_t w, int32_t h, bool with_fourth, bool colour,
              const qvoro_pcl_lens_t *lens) {
    return device_call(fn, dev, int32_t{0}, [&] {
        return qv::readout::point_cloud(fn, dev, pcl, pcl_len, dist, w, h, with_fourth, colour,
                                        lens);
    });
}

} // namespace

extern "C" {

int32_t qvoro_frame_get_dist_u16(qvoro_dev_t *dev, uint16_t *dst, int32_t dst_len,
                                 const uint8_t *src, int32_t src_len,
                                 const qvoro_frame_info_t *finfo) noexcept {
    return image(__func__, dev, QVORO_DRV_OUT_DIST, 1.0f, dst, dst_len, src, src_len, finfo);
}

int32_t qvoro_frame_get_dist_f32(qvoro_dev_t *dev, float *dst, int32_t dst_len,
                                 const uint8_t *src, int32_t src_len,
                                 const qvoro_frame_info_t *finfo) noexcept {
    return image(__func__, dev, QVORO_DRV_OUT_DIST, kMetresPerMm, dst, dst_len, src, src_len,
                 finfo);
}

int32_t qvoro_frame_get_distance(qvoro_dev_t *dev, float *dst, int32_t dst_len,
                                 const uint8_t *src, int32_t src_len,
                                 const qvoro_frame_info_t *finfo) noexcept {
    // Forwards to the exported f32 call, so log lines name qvoro_frame_get_dist_f32 and not this
    // function.
    return qvoro_frame_get_dist_f32(dev, dst, dst_len, src, src_len, finfo);
}

int32_t qvoro_frame_get_gray_u16(qvoro_dev_t *dev, uint16_t *dst, int32_t dst_len,
                                 const uint8_t *src, int32_t src_len,
                                 const qvoro_frame_info_t *finfo) noexcept {
    return image(__func__, dev, QVORO_DRV_OUT_GRAY, 1.0f, dst, dst_len, src, src_len, finfo);
}

int32_t qvoro_frame_get_gray_f32(qvoro_dev_t *dev, float *dst, int32_t dst_len,
                                 const uint8_t *src, int32_t src_len,
                                 const qvoro_frame_info_t *finfo) noexcept {
    // A scale of 1.0 where the distance call passes 0.001, so gray values get no unit conversion.
    return image(__func__, dev, QVORO_DRV_OUT_GRAY, 1.0f, dst, dst_len, src, src_len, finfo);
}

int32_t qvoro_frame_get_gray(qvoro_dev_t *dev, float *dst, int32_t dst_len, const uint8_t *src,
                             int32_t src_len, const qvoro_frame_info_t *finfo) noexcept {
    return qvoro_frame_get_gray_f32(dev, dst, dst_len, src, src_len, finfo);
}

// The unnamed argument after dist is ignored. The size of dist is taken from img_w and img_h, so
// the buffer must really hold that many values.
int32_t qvoro_frame_get_pcl(qvoro_dev_t *dev, float *pcl, int32_t pcl_len, const float *dist,
                            int32_t, int32_t img_w, int32_t img_h,
                            const qvoro_pcl_lens_t *lens) noexcept {
    return cloud(__func__, dev, pcl, pcl_len, dist, img_w, img_h, false, false, lens);
}

int32_t qvoro_frame_get_pcl_xyzd(qvoro_dev_t *dev, float *pcl, int32_t pcl_len,
                                 const float *dist, int32_t, int32_t img_w, int32_t img_h,
                                 int32_t pseudo_color, const qvoro_pcl_lens_t *lens) noexcept {
    // The first flag asks for the fourth value per point; the second is true for a nonzero
    // pseudo_color, so -1 turns colour on as well.
    return cloud(__func__, dev, pcl, pcl_len, dist, img_w, img_h, true, pseudo_color != 0, lens);
}

bool qvoro_dev_lens_get(qvoro_dev_t *dev, int32_t img_w, int32_t img_h,
                        qvoro_lens_param_t *lens) noexcept {
    return device_call(__func__, dev, false, [&] {
        qvoro_drv_t *drv = qv::dev::of(dev)->drv;
        // The order matters: each pointer is tested before the next is read through it. A null
        // lens or a driver without this operation returns false with no log line from here.
        if (!lens || !drv || !drv->ops || !drv->ops->lens_param_get)
            return false;
        // The driver fills a zeroed local copy, and lens is assigned only after it reports
        // success. On failure the caller's struct keeps its old contents.
        qvoro_lens_param_t got{};
        if (!drv->ops->lens_param_get(drv, &got, img_w, img_h))
            return false;
        *lens = got;
        return true;
    });
}

} // extern "C"
