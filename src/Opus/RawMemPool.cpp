/*
 * Hands out equal byte blocks whose shared-pointer bookkeeping lies in the same piece of memory,
 * taken from a boost::pool. Get passes a StlRawAlloc to Boost, which calls Alloc for the memory
 * and Free once the last Block copy is gone. Each block also keeps a reference to the Allocator,
 * so the pool's memory lasts as long as any block does.
 */
#include "Opus/RawMemPool.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/allocate_shared_array.hpp>

#include "ESS/Assert.h"

namespace Utils
{
    RawMemPool::Allocator::~Allocator()
    {
        AssertForFree();
    }

    unsigned char* RawMemPool::Allocator::Alloc(std::size_t size)
    {
        // The pool is made on the first request because the size, the bytes plus Boost's
        // bookkeeping, is known only then. The last argument, 0, sets no limit on the growth.
        if (!m_pool)
            m_pool = std::make_unique<boost::pool<boost::default_user_allocator_malloc_free>>(size, m_nextSize, 0);
        else
            ESS_ASSERT(m_pool->get_requested_size() == size);

        auto* p = static_cast<unsigned char*>(m_pool->malloc());
        // Out of memory is not counted as a block out.
        if (p == nullptr) return nullptr;
        ++m_currAlloc;
        if (m_currAlloc > m_maxAlloc) m_maxAlloc = m_currAlloc;
        return p;
    }

    void RawMemPool::Allocator::Free(unsigned char* p)
    {
        ESS_ASSERT(m_pool);
        if (p == nullptr) return;
        ESS_ASSERT(m_currAlloc > 0);
        --m_currAlloc;
        m_pool->free(p);
    }

    void RawMemPool::Allocator::AssertForFree() const
    {
        if (m_currAlloc != 0) ESS_HALT("leaks: " + std::to_string(m_currAlloc));
    }

    std::string RawMemPool::Allocator::Status() const
    {
        const std::string size = m_pool ? std::to_string(m_pool->get_requested_size()) : std::string("N/A");
        return (boost::format("curr %s; max %s; size %s") % m_currAlloc % m_maxAlloc % size).str();
    }

    std::uint32_t RawMemPool::Allocator::NextGrowth() const
    {
        return m_pool ? static_cast<std::uint32_t>(m_pool->get_next_size()) : 0;
    }

    RawMemPool::Block::Block(boost::shared_ptr<unsigned char[]> mem) : m_mem(std::move(mem))
    {
        ESS_ASSERT(m_mem.get());
    }

    RawMemPool::RawMemPool(std::uint32_t blockSize, std::uint32_t growStep, bool checkLeaks)
        : m_blockSize(blockSize), m_checkLeaks(checkLeaks), m_alloc(boost::make_shared<Allocator>(growStep)),
          m_rawAlloc(m_alloc)
    {
    }

    RawMemPool::~RawMemPool()
    {
        // Halts on blocks still out; with the check off they may outlive this object, as they
        // share the Allocator.
        if (m_checkLeaks) m_alloc->AssertForFree();
    }

    RawMemPool::Block RawMemPool::Get()
    {
        // Bookkeeping and bytes in one request, rounded to whole ints.
        StlRawAlloc<int> alloc(m_rawAlloc);
        return Block(boost::allocate_shared_noinit<unsigned char[]>(alloc, m_blockSize));
    }
}
