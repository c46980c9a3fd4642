#pragma once

// A standard-library allocator over a Utils::IRawAlloc; copies and rebinds share it.

#include <cstddef>
#include <new>

#include <boost/shared_ptr.hpp>

#include "ESS/Assert.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class IRawAlloc : public IBasicInterface
    {
    public:
        // Null when no memory is left.
        virtual unsigned char* Alloc(std::size_t size) = 0;
        virtual void Free(unsigned char* p) = 0;
    };

    template <class T>
    class StlRawAlloc
    {
    public:
        using value_type = T;

        explicit StlRawAlloc(boost::shared_ptr<IRawAlloc> alloc) : m_alloc(std::move(alloc)) {}

        template <class U>
        StlRawAlloc(const StlRawAlloc<U>& other) : m_alloc(other.m_alloc)
        {
        }

        // An allocator never hands out null: a raw allocator out of memory is std::bad_alloc.
        T* allocate(std::size_t n)
        {
            ESS_ASSERT(n > 0);
            ESS_ASSERT(m_alloc != 0);
            unsigned char* p = m_alloc->Alloc(n * sizeof(T));
            if (p == nullptr) throw std::bad_alloc();
            return reinterpret_cast<T*>(p);
        }

        void deallocate(T* p, std::size_t)
        {
            ESS_ASSERT(m_alloc != 0);
            m_alloc->Free(reinterpret_cast<unsigned char*>(p));
        }

        template <class U>
        bool operator==(const StlRawAlloc<U>& other) const
        {
            return m_alloc == other.m_alloc;
        }

        template <class U>
        bool operator!=(const StlRawAlloc<U>& other) const
        {
            return m_alloc != other.m_alloc;
        }

        boost::shared_ptr<IRawAlloc> m_alloc;
    };
}
