/*
 * Exercises a byte array whose copies share a block until one of them is written, and fixes its
 * sizes, capacities and the text of its failed assertions. Tests build arrays from ten known bytes
 * with TenBytes and compare contents through Bytes. Two states must be kept apart: a null array
 * has no block and refuses several operations, while an empty one has a block with no bytes in
 * use. An append moves to a larger block if its last argument allows it; Resize and Fill stay
 * within the capacity.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/ByteArray.h"

using Utils::ByteArray;

namespace
{
    // Each value is its index plus one, so a wrong offset shows in the contents: index 3 holds 4.
    const std::uint8_t c_bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};

    // Takes a const reference so that it reads through the const Data; the other overload gives
    // write access and may separate shared copies.
    std::vector<std::uint8_t> Bytes(const ByteArray& a)
    {
        // Data fails on a null array, so null and empty arrays both come back as an empty vector
        // here.
        if (a.IsEmpty()) return {};
        const std::uint8_t* p = a.Data();
        return std::vector<std::uint8_t>(p, p + a.Size());
    }

    // A capacity of 0 means just enough: ten bytes then give a block of 10, while 12 gives a block
    // of 12 with two bytes spare.
    ByteArray TenBytes(unsigned int capacity = 0)
    {
        return ByteArray(c_bytes, sizeof(c_bytes), capacity);
    }
}

TEST(ByteArrayTest, DefaultArrayIsNull)
{
    ByteArray a;
    EXPECT_TRUE(a.IsNull());
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(0u, a.Size());
    EXPECT_EQ(0u, a.Capacity());
    EXPECT_FALSE(a.IsValidIndex(0));
    EXPECT_EQ("", a.ToString(0, 0));
    // The empty check comes first, so even an offset past the end gives no assertion.
    EXPECT_EQ("", a.ToString(0, 5));
}

TEST(ByteArrayTest, OperationsNeedingABlockFailOnNullArray)
{
    // Sizes and indexes are 0 where one is needed, so that the missing block is what fails and not
    // a range check.
    const std::vector<std::pair<const char*, std::function<void(ByteArray&)>>> cases = {
        {"Resize", [](ByteArray& a) { a.Resize(0); }},
        {"Fill", [](ByteArray& a) { a.Fill(0, 1); }},
        {"CutFromBegin", [](ByteArray& a) { a.CutFromBegin(0); }},
        {"Data", [](ByteArray& a) { a.Data(); }},
        {"const Data", [](ByteArray& a) { static_cast<const ByteArray&>(a).Data(); }},
        {"operator[]", [](ByteArray& a) { static_cast<const ByteArray&>(a)[0]; }},
        {"AssertIsNotNull", [](ByteArray& a) { a.AssertIsNotNull(); }},
        {"Append null array", [](ByteArray& a) { a.Append(ByteArray(), true); }},
    };
    for (const auto& [name, op] : cases)
    {
        SCOPED_TRACE(name);
        // The last case fails on its argument, not its target: a null target is fine for Append, a
        // null source array is not.
        std::string expr = std::string(name) == "Append null array" ? "!ba.IsNull()" : "!IsNull()";
        EXPECT_ESS_ASSERT(
            {
                ByteArray a;
                op(a);
            },
            expr);
    }
}

TEST(ByteArrayTest, Constructors)
{
    ByteArray byCapacity(16u);
    EXPECT_FALSE(byCapacity.IsNull());
    EXPECT_TRUE(byCapacity.IsEmpty());
    EXPECT_EQ(16u, byCapacity.Capacity());

    ByteArray exact = TenBytes();
    EXPECT_EQ(10u, exact.Capacity());
    EXPECT_EQ(std::vector<std::uint8_t>(std::begin(c_bytes), std::end(c_bytes)), Bytes(exact));

    ByteArray roomy = TenBytes(32);
    EXPECT_EQ(32u, roomy.Capacity());
    EXPECT_EQ(10u, roomy.Size());

    // The arguments are size, fill value and capacity: four bytes of 0xAB in a block of 8.
    ByteArray filled(4u, static_cast<unsigned char>(0xAB), 8u);
    EXPECT_EQ(8u, filled.Capacity());
    EXPECT_EQ(std::vector<std::uint8_t>(4, 0xAB), Bytes(filled));

    // The explicit length keeps the zero byte and what follows it; built from the literal alone,
    // the string would stop after "ab".
    ByteArray fromText(std::string("ab\0c", 4));
    EXPECT_EQ(4u, fromText.Capacity());
    EXPECT_EQ((std::vector<std::uint8_t>{'a', 'b', 0, 'c'}), Bytes(fromText));

    // A real pointer with no bytes gives an empty block, not a null array.
    ByteArray none(c_bytes, 0u, 0u);
    EXPECT_FALSE(none.IsNull());
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(0u, none.Capacity());
}

TEST(ByteArrayTest, ConstructorPreconditions)
{
    EXPECT_ESS_ASSERT(ByteArray(c_bytes, 10u, 5u), "capacity >= size");
    EXPECT_ESS_ASSERT(ByteArray(4u, static_cast<unsigned char>(0), 3u), "capacity >= size");
    // The pointer is checked even when no bytes are asked for, so a size of 0 does not excuse a
    // null pointer.
    EXPECT_ESS_ASSERT(ByteArray(static_cast<const void*>(nullptr), 0u, 0u), "p != NULL");
    EXPECT_ESS_ASSERT(ByteArray(static_cast<const void*>(nullptr), 4u, 0u), "p != NULL");
    // An empty string is refused, although a real pointer with a size of 0 is accepted.
    EXPECT_ESS_ASSERT(ByteArray(std::string()), "!s.empty()");
}

TEST(ByteArrayTest, AppendToNullArrayMakesExactBlock)
{
    ByteArray a;
    // A null array gets its first block even with false as the last argument; the flag matters
    // once a block exists.
    a.Append(c_bytes, 3, false);
    EXPECT_EQ(3u, a.Capacity());
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), Bytes(a));

    ByteArray b;
    // Appending nothing still creates a block, so the array is no longer null although its
    // capacity is 0.
    b.Append(c_bytes, 0, false);
    EXPECT_FALSE(b.IsNull());
    EXPECT_EQ(0u, b.Capacity());
}

TEST(ByteArrayTest, AppendWithinCapacityKeepsBlockSize)
{
    ByteArray a(8u);
    a.Append(c_bytes, 3, false);
    // 3 + 5 fills the block of 8 to the last byte, which shows that the limit is inclusive.
    a.Append(c_bytes + 3, 5, false);
    EXPECT_EQ(8u, a.Capacity());
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(a));
}

TEST(ByteArrayTest, GrowingAppendAllocatesExactlyWhatItNeeds)
{
    ByteArray a(4u);
    a.Append(c_bytes, 3, true);
    EXPECT_EQ(4u, a.Capacity());
    // 3 + 4 = 7 does not fit in 4, so the new block holds 7 with nothing to spare. The next append
    // needs 7 + 3 = 10 and has to move again.
    a.Append(c_bytes + 3, 4, true);
    EXPECT_EQ(7u, a.Capacity());
    a.Append(c_bytes + 7, 3, true);
    EXPECT_EQ(10u, a.Capacity());
    EXPECT_EQ(std::vector<std::uint8_t>(std::begin(c_bytes), std::end(c_bytes)), Bytes(a));
}

TEST(ByteArrayTest, AppendBeyondCapacityFails)
{
    EXPECT_ESS_ASSERT(
        {
            ByteArray a(4u);
            a.Append(c_bytes, 5, false);
        },
        "( ba.m_size + size ) <= ba.m_capacity");
    // A count whose sum with the size passes 32 bits must not wrap into a small copy.
    EXPECT_ESS_ASSERT(
        {
            ByteArray a = TenBytes();
            a.Append(c_bytes, 0xFFFFFFFFu, false);
        },
        "( ba.m_size + size ) <= ba.m_capacity");
    // Permission to grow must not get round the check: in 32 bits 10 + 0xFFFFFFFF would come out
    // as 9, which seems to fit the block of 10.
    EXPECT_ESS_ASSERT(
        {
            ByteArray a = TenBytes();
            a.Append(c_bytes, 0xFFFFFFFFu, true);
        },
        "( ba.m_size + size ) <= ba.m_capacity");
    // As in the constructor, a null source is refused even for a count of 0.
    EXPECT_ESS_ASSERT(
        {
            ByteArray a(4u);
            a.Append(nullptr, 0, true);
        },
        "p != NULL");
}

TEST(ByteArrayTest, AppendFromOwnStorage)
{
    // Growing: the old block is released by the move, yet the source lies in it.
    ByteArray grown = TenBytes();
    // 10 + 10 needs 20 bytes and the block holds 10, so the bytes have to be read from the old
    // block before it is given up.
    grown.Append(grown, true);
    EXPECT_EQ(20u, grown.Capacity());
    std::vector<std::uint8_t> twice(std::begin(c_bytes), std::end(c_bytes));
    twice.insert(twice.end(), std::begin(c_bytes), std::end(c_bytes));
    EXPECT_EQ(twice, Bytes(grown));

    // In place: the source overlaps the destination.
    ByteArray inPlace = TenBytes(16);
    // Bytes 4 to 9 are copied to positions 10 to 15, which fills the block of 16 exactly without a
    // move.
    inPlace.Append(inPlace.Data() + 4, 6, false);
    std::vector<std::uint8_t> expected(std::begin(c_bytes), std::end(c_bytes));
    expected.insert(expected.end(), c_bytes + 4, c_bytes + 10);
    EXPECT_EQ(expected, Bytes(inPlace));

    // Shared: the source lies in the block the copy still holds.
    ByteArray a = TenBytes();
    ByteArray copy = a;
    const ByteArray& ca = a;
    // The pointer is taken through the const reference so that the block is still shared with the
    // copy when Append starts.
    a.Append(ca.Data(), 10, true);
    EXPECT_EQ(twice, Bytes(a));
    EXPECT_EQ(10u, copy.Size());
}

TEST(ByteArrayTest, CopiesShareUntilWritten)
{
    ByteArray a = TenBytes();
    ByteArray b = a;
    const ByteArray& ca = a;
    const ByteArray& cb = b;
    // Compared through const references, since asking for writable data could itself separate the
    // two.
    EXPECT_EQ(ca.Data(), cb.Data());
}

// Each write through one copy must leave the other's bytes and size as they were,
// whichever of the two is written.
TEST(ByteArrayTest, WriteThroughOneCopyLeavesTheOtherUnchanged)
{
    // Each write changes the bytes or the size, so the final comparison of a and b can prove that
    // it took place.
    const std::vector<std::pair<const char*, std::function<void(ByteArray&)>>> writes = {
        {"Append", [](ByteArray& x) { x.Append(c_bytes, 2, true); }},
        {"Resize", [](ByteArray& x) { x.Resize(3); }},
        {"Fill", [](ByteArray& x) { x.Fill(10, 0xEE); }},
        {"CutFromBegin", [](ByteArray& x) { x.CutFromBegin(4); }},
        {"Data", [](ByteArray& x) { x.Data()[0] = 0xFF; }},
    };
    const std::vector<std::uint8_t> original(std::begin(c_bytes), std::end(c_bytes));
    for (const auto& [name, write] : writes)
    {
        for (bool writeCopy : {true, false})
        {
            SCOPED_TRACE(std::string(name) + (writeCopy ? " into copy" : " into original"));
            // The capacity of 12 lets the two appended bytes fit without growing, so a move to a
            // larger block can't be what protects the other copy.
            ByteArray a = TenBytes(12);
            // Assigned rather than copy-constructed, so that sharing through operator= is covered
            // as well.
            ByteArray b;
            b = a;
            write(writeCopy ? b : a);
            const ByteArray& untouched = writeCopy ? a : b;
            EXPECT_EQ(original, Bytes(untouched));
            EXPECT_EQ(12u, untouched.Capacity());
            EXPECT_NE(Bytes(a), Bytes(b));
        }
    }
}

TEST(ByteArrayTest, CopiesWrittenOnOtherThreadsStayApart)
{
    const ByteArray original = TenBytes();
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread keeps a reference to its own element, which a
    // later reallocation would leave dangling.
    std::vector<std::vector<std::uint8_t>> seen(4);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([copy = original, &slot = seen[t], t]() mutable {
            for (int i = 0; i < 200; ++i)
            {
                // Shares its block with copy, so the write below hits a shared block in each round
                // while other threads do the same with theirs.
                ByteArray mine = copy;
                mine.Data()[0] = static_cast<std::uint8_t>(t);
                mine.Append(c_bytes, 1, true);
                copy = mine;
            }
            slot = Bytes(copy);
        });
    }
    // The joins must come before seen is read, as the slots are written without a lock.
    for (auto& th : threads) th.join();

    EXPECT_EQ(std::vector<std::uint8_t>(std::begin(c_bytes), std::end(c_bytes)), Bytes(original));
    for (int t = 0; t < 4; ++t)
    {
        // Ten original bytes plus one for each of the 200 rounds.
        ASSERT_EQ(210u, seen[t].size());
        EXPECT_EQ(t, seen[t][0]);
    }
}

TEST(ByteArrayTest, ResizeAndFill)
{
    ByteArray a = TenBytes(12);
    // Shrinking changes the size but leaves the bytes in the block: the 5 at index 4 is out of
    // range now and shows again after the resize to 12.
    a.Resize(4);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3, 4}), Bytes(a));
    a.Resize(12);
    EXPECT_EQ(12u, a.Size());
    // Growing within the capacity keeps the bytes that were there.
    EXPECT_EQ(5, a[4]);

    // Fill sets the size as well as the bytes: 12 in use become 3, and the block stays at 12.
    a.Fill(3, 0x7F);
    EXPECT_EQ(std::vector<std::uint8_t>(3, 0x7F), Bytes(a));
    EXPECT_EQ(12u, a.Capacity());

    // Neither call grows the block, so 13 fails against a capacity of 12.
    EXPECT_ESS_ASSERT(TenBytes(12).Resize(13), "size <= ba.m_capacity");
    EXPECT_ESS_ASSERT(TenBytes(12).Fill(13, 0), "size <= ba.m_capacity");
}

TEST(ByteArrayTest, CutFromBegin)
{
    ByteArray a = TenBytes(16);
    // The cut bytes move to an array of their own with an exact block of 3. The seven left keep
    // the old capacity of 16.
    ByteArray head = a.CutFromBegin(3);
    EXPECT_EQ((std::vector<std::uint8_t>{1, 2, 3}), Bytes(head));
    EXPECT_EQ(3u, head.Capacity());
    EXPECT_EQ((std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9, 10}), Bytes(a));
    EXPECT_EQ(16u, a.Capacity());

    // Cutting everything leaves an empty array that still has its block, not a null one.
    ByteArray all = a.CutFromBegin(a.Size());
    EXPECT_EQ(7u, all.Size());
    EXPECT_FALSE(a.IsNull());
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(16u, a.Capacity());

    ByteArray b = TenBytes();
    // A cut of 0 gives an empty array with a block, so the result can be used where a null array
    // would fail.
    ByteArray nothing = b.CutFromBegin(0);
    EXPECT_FALSE(nothing.IsNull());
    EXPECT_TRUE(nothing.IsEmpty());
    EXPECT_EQ(0u, nothing.Capacity());
    EXPECT_EQ(std::vector<std::uint8_t>(std::begin(c_bytes), std::end(c_bytes)), Bytes(b));

    EXPECT_ESS_ASSERT(TenBytes().CutFromBegin(11), "size <= m_data.Get().m_size");
}

TEST(ByteArrayTest, IndexAccess)
{
    const ByteArray a = TenBytes();
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(10, a[9]);
    EXPECT_TRUE(a.IsValidIndex(9));
    EXPECT_FALSE(a.IsValidIndex(10));
    // The index one past the last byte is refused, even though a.Size() is a valid offset for
    // ToString.
    EXPECT_ESS_ASSERT(a[a.Size()], "IsValidIndex( index )");
}

TEST(ByteArrayTest, ToString)
{
    const ByteArray a = TenBytes();
    // The first argument limits the number of bytes shown, 0 meaning no limit, and the second is
    // the offset of the first one.
    EXPECT_EQ("01 02 03 04 05 06 07 08 09 0a", a.ToString(0, 0));
    EXPECT_EQ("01 02 03 04 (...)", a.ToString(4, 0));
    EXPECT_EQ("08 09 0a", a.ToString(0, 7));
    // From offset 7 three bytes are left and the limit is 2, so the mark for omitted bytes follows
    // 08 09.
    EXPECT_EQ("08 09 (...)", a.ToString(2, 7));
    EXPECT_EQ("", a.ToString(0, a.Size()));
    EXPECT_EQ("", ByteArray(8u).ToString(0, 0));
    // Offset 10 equals the size and gives an empty string; 11 is past it and fails because this
    // array is not empty.
    EXPECT_ESS_ASSERT(a.ToString(0, 11), "offset <= Size()");
}
