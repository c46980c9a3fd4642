/*
 * Exercises SlotAllocator, which carves fixed-size trampoline slots out of blocks, through its
 * full cycle of allocating, writing, releasing and unmapping. A slot is read through the pointer
 * that Allocate returns and written through the alias from Writable, and PermissionsOf asks the
 * kernel how each of the two is mapped. BlockOf groups slots by their block. Every test owns its
 * allocator, so the block counts start from nothing.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "WinEmu/ApiHookSlots.h"
#include "Support/EssDeath.h"

namespace
{
    using ApiHook::SlotAllocator;

    // The permissions of the mapping that holds p, as /proc/self/maps shows them.
    std::string PermissionsOf(const void* p)
    {
        // The result stays empty when the file cannot be opened or no mapping covers p, and the
        // permission checks then fail on the comparison.
        std::FILE* f = std::fopen("/proc/self/maps", "r");
        if (!f) return {};
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        std::string result;
        char line[512];
        while (result.empty() && std::fgets(line, sizeof line, f))
        {
            unsigned long long begin = 0, end = 0;
            char perms[5] = {};
            // The end address in a maps line is exclusive, hence a < end; an address equal to it
            // belongs to the next mapping.
            if (std::sscanf(line, "%llx-%llx %4s", &begin, &end, perms) == 3 && a >= begin && a < end)
                result = perms;
        }
        std::fclose(f);
        return result;
    }

    std::uintptr_t BlockOf(const std::uint8_t* p)
    {
        // Clearing the low bits yields the start of the block only because BlockSize is a power of
        // two and blocks are aligned to it.
        return reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(SlotAllocator::BlockSize - 1);
    }
}

TEST(ApiHookSlots, FillsABlockThenStartsAnother)
{
    SlotAllocator slots;
    std::vector<std::uint8_t*> taken;
    // With 32-byte slots, the 127 that fit and the header together take 128 * 32 = 4096 bytes.
    for (std::size_t i = 0; i < SlotAllocator::SlotsPerBlock; ++i)
    {
        std::uint8_t* s = slots.Allocate();
        ASSERT_NE(s, nullptr);
        taken.push_back(s);
    }
    EXPECT_EQ(slots.BlockCount(), 1u);

    std::set<std::uintptr_t> distinct;
    for (std::uint8_t* s : taken)
    {
        const auto offset = reinterpret_cast<std::uintptr_t>(s) - BlockOf(s);
        EXPECT_EQ(offset % SlotAllocator::SlotSize, 0u);
        EXPECT_GE(offset, SlotAllocator::SlotSize); // the header keeps the first 32 bytes
        EXPECT_EQ(BlockOf(s), BlockOf(taken[0]));
        distinct.insert(reinterpret_cast<std::uintptr_t>(s));
    }
    // The set drops duplicates, so equal sizes prove that no slot was handed out twice.
    EXPECT_EQ(distinct.size(), taken.size());

    // The 128th trampoline needs a second block.
    std::uint8_t* next = slots.Allocate();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(BlockOf(next), BlockOf(taken[0]));
    EXPECT_EQ(slots.BlockCount(), 2u);
}

TEST(ApiHookSlots, SlotsAreWrittenThroughTheirWritableAliasOnly)
{
    SlotAllocator slots;
    std::uint8_t* s = slots.Allocate();
    ASSERT_NE(s, nullptr);
    std::uint8_t* w = slots.Writable(s);
    ASSERT_NE(w, s);
    const std::uint8_t code[] = {0x55, 0x8B, 0xEC, 0xE9, 1, 2, 3, 4};
    std::memcpy(w, code, sizeof code);
    // The bytes went in through w and are read back through s, which shows that the two addresses
    // map the same memory.
    EXPECT_EQ(std::memcmp(s, code, sizeof code), 0);

    // Only the first three letters count here; the fourth tells shared from private mappings.
    // Neither address may be writable and executable at once.
    EXPECT_EQ(PermissionsOf(s).substr(0, 3), "r-x");
    EXPECT_EQ(PermissionsOf(w).substr(0, 3), "rw-");
}

TEST(ApiHookSlots, ReleasedSlotsAreReusedAndEmptyBlocksUnmapped)
{
    SlotAllocator slots;
    std::vector<std::uint8_t*> first;
    for (std::size_t i = 0; i < SlotAllocator::SlotsPerBlock; ++i) first.push_back(slots.Allocate());
    std::uint8_t* second = slots.Allocate();
    ASSERT_EQ(slots.BlockCount(), 2u);

    // A freed slot of the full block is handed out again once the newer block is full too.
    slots.Release(first[10]);
    std::vector<std::uint8_t*> more;
    // The newer block already holds one slot, so 126 more fill it. None of them may be first[10],
    // since the count below would otherwise not lead to that slot next.
    for (std::size_t i = 1; i < SlotAllocator::SlotsPerBlock; ++i) more.push_back(slots.Allocate());
    EXPECT_EQ(slots.BlockCount(), 2u);
    // This takes first[10] again, so the loop over first further down releases each slot exactly
    // once.
    EXPECT_EQ(slots.Allocate(), first[10]);
    EXPECT_EQ(slots.BlockCount(), 2u);

    // The last slot given back releases the block; the other block stays.
    slots.Release(second);
    // Together with second these are the 127 slots of the newer block, so the last release empties
    // it.
    for (std::uint8_t* s : more) slots.Release(s);
    EXPECT_EQ(slots.BlockCount(), 1u);

    for (std::uint8_t* s : first) slots.Release(s);
    EXPECT_EQ(slots.BlockCount(), 0u);

    // A new block after all were released works as the first did.
    std::uint8_t* again = slots.Allocate();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(slots.BlockCount(), 1u);
}

TEST(ApiHookSlots, ReleasingNullIsAFault)
{
    SlotAllocator slots;
    // Unlike free, Release does not accept null silently; the failing condition has to appear in
    // the assertion.
    EXPECT_ESS_ASSERT(slots.Release(nullptr), "slot != nullptr");
}
