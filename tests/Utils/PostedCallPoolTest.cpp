#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/PostedCallPool.h"

using Utils::PostedCallPool::Alloc;
using Utils::PostedCallPool::Free;
using Utils::PostedCallPool::MaxPooledSize;

TEST(PostedCallPool, EverySizeIsUsableAndGoesBack)
{
    // Pooled and heap sizes alike: the sanitizer sees an overrun, a wrong release or a leak.
    for (std::size_t size : {std::size_t{1}, MaxPooledSize() - 1, MaxPooledSize(), MaxPooledSize() + 1,
                             std::size_t{4096}})
    {
        SCOPED_TRACE(size);
        void* p = Alloc(size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xA5, size);
        Free(p, size);
    }
}

TEST(PostedCallPool, BlockFreedOnItsThreadIsReusedFirst)
{
    std::thread t([] {
        void* p = Alloc(MaxPooledSize());
        Free(p, MaxPooledSize());
        void* q = Alloc(8);
        EXPECT_EQ(p, q);
        Free(q, 8);
    });
    t.join();
}

TEST(PostedCallPool, BlocksFreedElsewhereReturnToTheirThread)
{
    constexpr int c_blocks = 64;
    // Long enough to empty whatever the thread's pool held before, then take over the rest.
    constexpr int c_limit = 100000;
    std::thread owner([&] {
        std::vector<void*> blocks;
        for (int i = 0; i < c_blocks; ++i) blocks.push_back(Alloc(32));
        std::thread runner([&] {
            for (void* p : blocks) Free(p, 32);
        });
        runner.join();

        std::set<void*> missing(blocks.begin(), blocks.end());
        std::vector<void*> taken;
        while (!missing.empty() && static_cast<int>(taken.size()) < c_limit)
        {
            taken.push_back(Alloc(32));
            missing.erase(taken.back());
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " blocks never came back";
        for (void* p : taken) Free(p, 32);
    });
    owner.join();
}

TEST(PostedCallPool, BlockOutlivesTheThreadThatTookIt)
{
    void* p = nullptr;
    std::thread t([&] { p = Alloc(16); });
    t.join();
    std::memset(p, 0x5A, 16);
    Free(p, 16);
    // A new thread takes over the ended one's pool and uses it as its own.
    std::thread next([] {
        void* q = Alloc(16);
        std::memset(q, 0, 16);
        Free(q, 16);
    });
    next.join();
}
