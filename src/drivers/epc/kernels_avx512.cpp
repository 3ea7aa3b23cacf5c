// The block loops built for AVX-512 (this unit alone is compiled with
// AVX-512 F, BW, VL and DQ and only entered when the processor has them).
#include "drivers/epc/kernel_loops.h"

namespace qv::epc::kern {

const LoopSet loops_avx512 = kLoops;

} // namespace qv::epc::kern
