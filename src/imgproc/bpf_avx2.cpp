// The edge-preserving filter's passes built for AVX2 (this unit alone is
// compiled with -mavx2 and only entered when the processor has it).
#include "imgproc/bpf_kernels.h"

namespace qv::filt {

void bpf_avx2(const BpfPass &p, uint16_t *dst, const uint16_t *src, int w, int h, float *row_num,
              float *row_den) {
    bpf_image<Avx2F32>(p, dst, src, w, h, row_num, row_den);
}

} // namespace qv::filt
