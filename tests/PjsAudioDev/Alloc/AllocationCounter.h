#pragma once

// Counts the heap allocations (operator new in all its plain forms) made by the current thread
// while an AllocationCount lives on it. The program that links AllocationCounter.cpp replaces
// the global operator new and delete, so it is kept to the tests that need the count.

#include <cstddef>

namespace AllocTest
{
    class AllocationCount
    {
    public:
        AllocationCount();
        ~AllocationCount();
        AllocationCount(const AllocationCount&) = delete;
        AllocationCount& operator=(const AllocationCount&) = delete;

        // Allocations by this thread since construction.
        std::size_t Allocations() const;
    };
}
