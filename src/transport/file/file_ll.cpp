// The replay-file transport's slot. Until recordings can be replayed it
// answers "not mine" for every device and lists nothing.
#include "transport/registry.h"

namespace {

bool file_init() { return true; }
void file_uninit() {}
void file_set_debug(uint32_t) {}
qvoro_lldev_t *file_dev_open(qvoro_lldev_t *) { return nullptr; }
qvoro_lldev_t *file_dev_open_by_fd(qvoro_lldev_t *, int32_t) { return nullptr; }
void file_dev_close(qvoro_lldev_t *) {}
int32_t file_dev_list(qvoro_dev_desc_t *, int32_t) { return 0; }

} // namespace

namespace qv {

const qvoro_ll_ops_t file_ll_ops = {
    file_init,     file_uninit, file_set_debug, file_dev_open, file_dev_open_by_fd,
    file_dev_close, file_dev_list, nullptr,     nullptr,       nullptr,
    nullptr,       nullptr,     nullptr,        nullptr,       nullptr,
    nullptr,       nullptr,
};

} // namespace qv
