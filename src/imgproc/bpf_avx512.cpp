// The edge-preserving filter's passes built for AVX-512 (this unit alone is
// compiled with AVX-512 and only entered when the processor has it).
#include "imgproc/bpf_kernels.h"

namespace qv::filt {

void bpf_avx512(const BpfPass &p, uint16_t *dst, const uint16_t *src, int w, int h, float *row_num,
                float *row_den) {
    bpf_image<Avx512F32>(p, dst, src, w, h, row_num, row_den);
}

} // namespace qv::filt
