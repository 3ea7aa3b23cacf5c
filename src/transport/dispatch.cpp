// Transport registry and the exported qvoro_ll_ entry points. The registry
// is empty until the USB and replay transports register their tables.
#include "qvoro.h"

extern "C" {

bool qvoro_ll_init(void) { return true; }

void qvoro_ll_uninit(void) {}

void qvoro_ll_set_debug(uint32_t level) { (void)level; }

} // extern "C"
