/*
 * Checks a pool of equal-sized memory blocks: how it grows, that returned blocks are used again,
 * and how its allocator counts them. The constructor's last argument turns the leak check on,
 * which decides whether a block may outlive its pool. The last test covers the allocator adapter
 * for standard and boost containers when memory runs out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Support/EssDeath.h"
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/allocate_shared_array.hpp>

#include "Opus/RawMemPool.h"

namespace
{
    TEST(RawMemPool, GrowsInDoublingChunksAndReusesFreedBlocks)
    {
        Utils::RawMemPool pool(160, 1, true);
        EXPECT_EQ(pool.Alloc().Status(), "curr 0; max 0; size N/A");

        std::vector<Utils::RawMemPool::Block> held;
        // Each step uses up the current chunk: one block from a chunk of 1, two from a chunk of 2,
        // four from a chunk of 4. That makes 7 blocks, and the next growth would add 8.
        const std::pair<int, unsigned> steps[] = {{1, 2u}, {2, 4u}, {4, 8u}};    // blocks added, next growth
        for (const auto& [add, next] : steps)
        {
            for (int i = 0; i < add; ++i) held.push_back(pool.Get());
            EXPECT_EQ(pool.Alloc().NextGrowth(), next) << held.size();
        }
        EXPECT_EQ(pool.Alloc().Current(), 7u);

        held.clear();
        // Seven blocks fit in what was given back; an eighth would make the pool grow and change
        // the value checked next.
        for (int i = 0; i < 7; ++i) held.push_back(pool.Get());
        EXPECT_EQ(pool.Alloc().NextGrowth(), 8u) << "given-back blocks are handed out again";
        held.clear();
    }

    TEST(RawMemPool, BlocksAreWritableAndStatusCountsThem)
    {
        Utils::RawMemPool pool(64, 1, true);
        auto a = pool.Get();
        auto b = pool.Get();
        auto c = pool.Get();
        std::fill(a.Data(), a.Data() + 64, 0xAB);
        std::fill(c.Data(), c.Data() + 64, 0xCD);
        // Read after c was filled, so overlapping blocks would show here.
        EXPECT_EQ(a.Data()[63], 0xAB);
        // b becomes a second handle on c's memory and lets go of its own block. Two blocks stay in
        // use while the maximum remains 3.
        b = Utils::RawMemPool::Block(c.m_mem);
        const std::string status = pool.Alloc().Status();
        EXPECT_EQ(status.rfind("curr 2; max 3; size ", 0), 0u) << status;
    }

    TEST(RawMemPool, BlockOutliveThePoolWithoutLeakCheck)
    {
        std::unique_ptr<Utils::RawMemPool::Block> kept;
        {
            Utils::RawMemPool pool(32, 1, false);
            kept = std::make_unique<Utils::RawMemPool::Block>(pool.Get());
        }
        kept->Data()[31] = 1;    // the allocator lives as long as the block
        kept.reset();
    }

    TEST(RawMemPool, LeakCheckEndsTheProcess)
    {
        // The static pointer still holds its block when the pool is destroyed, so the leak check
        // finds one and ends the process.
        EXPECT_ESS_FATAL(
            {
                auto pool = std::make_unique<Utils::RawMemPool>(32, 1, true);
                static std::unique_ptr<Utils::RawMemPool::Block> leaked;
                leaked = std::make_unique<Utils::RawMemPool::Block>(pool->Get());
                pool.reset();
            },
            "leaks: 1");
    }

    // An allocator that is always out of memory; it hands out nothing, so Free has nothing to do.
    struct NoMemory : Utils::IRawAlloc
    {
        unsigned char* Alloc(std::size_t) override { return nullptr; }
        void Free(unsigned char*) override {}
    };

    TEST(StlRawAlloc, OutOfMemoryIsAnErrorNotANull)
    {
        Utils::StlRawAlloc<int> alloc(boost::make_shared<NoMemory>());
        EXPECT_THROW(alloc.allocate(4), std::bad_alloc);
        // Boost rebinds the allocator to another type before allocating, so the null check has to
        // hold there too.
        EXPECT_THROW(boost::allocate_shared_noinit<unsigned char[]>(alloc, 16), std::bad_alloc);
    }
}
