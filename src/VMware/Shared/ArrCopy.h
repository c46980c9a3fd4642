#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "ESS/Assert.h"

namespace VMware::Shared
{
    // Copies a text into a fixed char array, zero-filled first; the array keeps a
    // terminating zero only when the text is shorter than the array.
    template <std::size_t TArrSize>
    void ArrCopy(char (&dst)[TArrSize], const std::string& src)
    {
        ESS_ASSERT(TArrSize >= src.size());
        std::memset(dst, 0, TArrSize);
        std::memcpy(dst, src.data(), src.size());
    }
}
