#pragma once

// Shared byte blocks of one fixed size from a pool that grows in doubling chunks and
// checks, when it ends, that every block came back. Not thread-safe: one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/pool/pool.hpp>
#include <boost/shared_ptr.hpp>

#include "Opus/StlRawAlloc.h"

namespace Utils
{
    class RawMemPool : boost::noncopyable
    {
    public:
        class Allocator : public IRawAlloc, boost::noncopyable
        {
        public:
            explicit Allocator(std::uint32_t nextSize) : m_nextSize(nextSize) {}
            ~Allocator() override;

            // A pool serves one request size only: the first request fixes it.
            unsigned char* Alloc(std::size_t size) override;
            void Free(unsigned char* p) override;

            // Fatal "leaks: <n>" while blocks are out.
            void AssertForFree() const;
            // "curr <n>; max <n>; size <requested size or N/A>".
            std::string Status() const;

            std::uint32_t Current() const { return m_currAlloc; }
            std::uint32_t Max() const { return m_maxAlloc; }
            // Blocks the pool takes from the system at its next growth; 0 before the first.
            std::uint32_t NextGrowth() const;

        private:
            std::uint32_t m_nextSize;
            std::unique_ptr<boost::pool<boost::default_user_allocator_malloc_free>> m_pool;
            std::uint32_t m_currAlloc = 0;
            std::uint32_t m_maxAlloc = 0;
        };

        struct Block
        {
            explicit Block(boost::shared_ptr<unsigned char[]> mem);

            unsigned char* Data() const { return m_mem.get(); }

            boost::shared_ptr<unsigned char[]> m_mem;
        };

        RawMemPool(std::uint32_t blockSize, std::uint32_t growStep, bool checkLeaks);
        ~RawMemPool();

        // Uninitialised bytes; std::bad_alloc when the system has no memory left.
        Block Get();

        std::uint32_t BlockSize() const { return m_blockSize; }
        const Allocator& Alloc() const { return *m_alloc; }

    private:
        std::uint32_t m_blockSize;
        bool m_checkLeaks;
        boost::shared_ptr<Allocator> m_alloc;
        boost::shared_ptr<IRawAlloc> m_rawAlloc;
    };
}
