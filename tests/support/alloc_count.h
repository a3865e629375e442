// Counts every allocation of the test program that includes it (the
// simulator's, the driver's and the tools' included): the replaced global
// operator new. Include it from exactly one source file of a test program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace alloc_test {

inline std::atomic<std::uint64_t> allocations{0};

}  // namespace alloc_test

void* operator new(std::size_t n)
{
    alloc_test::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
