// Every allocation of the process counted, so that a benchmark can show that its path makes
// none. Include it in one source file of a benchmark only: it replaces the global new and
// delete. Sanitizers bring their own new and delete, so the count is there only when the build
// defines RFID_COUNT_ALLOCATIONS (plain builds).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#ifdef RFID_COUNT_ALLOCATIONS
namespace {
std::atomic<std::size_t> allocations{0};
std::size_t allocationCount() { return allocations.load(); }
}  // namespace

// GCC takes malloc and free in replacements of new and delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#else
namespace {
std::size_t allocationCount() { return 0; }
}  // namespace
#endif
