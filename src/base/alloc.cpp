// The fault-injection counter and the out-of-memory path.
#include "base/alloc.h"

#include "base/log.h"

#include <atomic>
#include <cstdlib>

namespace {

// Counts down injected allocation failures and puts that check in front of the C allocators. The
// wrappers here and the templates in the header ask injected_failure first, which uses up g_skip
// before g_failures.
std::atomic<int> g_failures{0};
std::atomic<int> g_skip{0}; // allocations that succeed before the failures

} // namespace

namespace qv::mem {

void fail_next(int n, int after) {
    // Disarms the old countdown before the skip count changes.
    g_failures.store(0);
    g_skip.store(after);
    g_failures.store(n);
}

bool failures_pending() { return g_failures.load() > 0; }

bool injected_failure() noexcept {
    if (g_failures.load(std::memory_order_relaxed) <= 0)
        return false;
    int skip = g_skip.load(std::memory_order_relaxed);
    // After fail_next(2, 1) the next calls succeed, fail, fail and succeed. An exchange that fails
    // reloads the counter, so the loop tests a current value.
    while (skip > 0)
        if (g_skip.compare_exchange_weak(skip, skip - 1))
            return false;
    int left = g_failures.load(std::memory_order_relaxed);
    while (left > 0)
        if (g_failures.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

void out_of_memory(const char *fn) {
    QV_LOGE(fn, QVORO_FAIL_NOMEM, "[%s] malloc failed\n");
    throw std::bad_alloc();
}

void *try_alloc(size_t bytes) noexcept { return injected_failure() ? nullptr : std::malloc(bytes); }

void *try_calloc(size_t count, size_t size) noexcept {
    return injected_failure() ? nullptr : std::calloc(count, size);
}

void *try_alloc_aligned(size_t align, size_t bytes) noexcept {
    return injected_failure() ? nullptr : std::aligned_alloc(align, bytes);
}

} // namespace qv::mem
