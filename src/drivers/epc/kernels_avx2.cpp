// The block loops built for AVX2 (this unit alone is compiled with -mavx2
// and only entered when the processor has it).
#include "drivers/epc/kernel_loops.h"

namespace qv::epc::kern {

const LoopSet loops_avx2 = kLoops;

} // namespace qv::epc::kern
