// Memory the library allocates, and its one out-of-memory path.
//
// Two kinds of allocation: `try_*` gives null when memory runs out, for
// buffers whose loss the caller can absorb (a record left empty, a frame
// dropped on the transport thread); `array`/`make` must succeed, and when
// they cannot they take the out-of-memory path: a log line and a
// std::bad_alloc, which the C boundary turns into the exported function's
// failure value. Tests make the next allocations fail with fail_next().
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qv::mem {

// Test hook: the next `n` allocations made through this header fail.
void fail_next(int n);
// True when an injected failure is due; consumes it.
bool injected_failure() noexcept;

// Logs "[%s] malloc failed\n" under `fn` at error level and throws
// std::bad_alloc.
[[noreturn]] void out_of_memory(const char *fn);

// Raw bytes (free with std::free), or null.
void *try_alloc(size_t bytes) noexcept;
// Zeroed bytes (free with std::free), or null.
void *try_calloc(size_t count, size_t size) noexcept;
// Bytes starting on an `align` boundary (free with std::free), or null;
// `bytes` a multiple of `align`.
void *try_alloc_aligned(size_t align, size_t bytes) noexcept;

// `n` default-initialised elements, or null.
template <typename T> std::unique_ptr<T[]> try_array(size_t n) noexcept {
    if (injected_failure())
        return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

// `n` default-initialised elements; out of memory is reported under `fn`.
template <typename T> std::unique_ptr<T[]> array(size_t n, const char *fn) {
    auto p = try_array<T>(n);
    if (!p)
        out_of_memory(fn);
    return p;
}

// One object; out of memory is reported under `fn`.
template <typename T, typename... A> std::unique_ptr<T> make(const char *fn, A &&...args) {
    T *p = injected_failure() ? nullptr : new (std::nothrow) T(std::forward<A>(args)...);
    if (!p)
        out_of_memory(fn);
    return std::unique_ptr<T>(p);
}

} // namespace qv::mem
