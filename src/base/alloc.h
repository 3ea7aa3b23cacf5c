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

// Test hook: after `after` more allocations made through this header, the
// next `n` fail (a countdown, so a test can fail each allocation of a call
// in turn).
void fail_next(int n, int after = 0);
// Injected failures not yet due or not yet used.
bool failures_pending();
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

// Grows a std::vector-like buffer to at least `n` elements (never shrinks);
// false when memory, injected or real, runs out.
template <typename V> bool try_grow(V &v, size_t n) noexcept {
    if (v.size() >= n)
        return true;
    if (injected_failure())
        return false;
    try {
        v.resize(n);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace qv::mem
