#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
    // Plain thread-locals without constructors: usable from operator new at any time.
    thread_local bool t_armed = false;
    thread_local std::size_t t_count = 0;

    void* Allocate(std::size_t n)
    {
        if (t_armed) ++t_count;
        return std::malloc(n == 0 ? 1 : n);
    }

    void* AllocateOrThrow(std::size_t n)
    {
        void* p = Allocate(n);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
}

// Memory from these is released with free: every plain delete form is replaced with them, so
// no allocation of this program meets a mismatching release.
void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace AllocTest
{
    AllocationCount::AllocationCount()
    {
        t_count = 0;
        t_armed = true;
    }

    AllocationCount::~AllocationCount() { t_armed = false; }

    std::size_t AllocationCount::Allocations() const { return t_count; }
}
