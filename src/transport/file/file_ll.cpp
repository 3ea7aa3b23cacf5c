// The replay-file transport's slot. Until recordings can be replayed it
// answers "not mine" for every device and lists nothing; the operations on
// an opened device are left out, as no device ever opens here.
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

// Left-out slots are meant: the dispatch answers "not supported".
const qvoro_ll_ops_t file_ll_ops = {
    .init = file_init,
    .uninit = file_uninit,
    .set_debug = file_set_debug,
    .dev_open = file_dev_open,
    .dev_open_by_fd = file_dev_open_by_fd,
    .dev_close = file_dev_close,
    .dev_list = file_dev_list,
};

} // namespace qv
