// Allocation that reports failure with a null pointer instead of throwing,
// for buffers whose loss must leave a record empty rather than end the
// process. Tests make the next allocations fail through fail_next_allocs.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace qv {

inline std::atomic<int> g_alloc_failures{0};

// The next `n` calls of try_alloc return null (test hook).
inline void fail_next_allocs(int n) { g_alloc_failures.store(n); }

template <typename T> std::unique_ptr<T[]> try_alloc(size_t n) {
    int left = g_alloc_failures.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_alloc_failures.compare_exchange_weak(left, left - 1))
            return nullptr;
    }
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

} // namespace qv
