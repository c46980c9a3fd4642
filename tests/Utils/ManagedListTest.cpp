/*
 * Checks which elements a pointer list deletes, when, and what it leaves in place. The two
 * constructor flags say whether the list owns its elements and whether it accepts null ones.
 * Tracked elements write their id to a log on destruction, so both missing and double deletes show
 * in the order of the log. The fixture also keeps its own copy of each pointer, for tests where
 * the list does not own them.
 */
#include <vector>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/ManagedList.h"

using Utils::ManagedList;

namespace
{
    // Records its own destruction, so a test sees which elements were deleted and how often.
    struct Tracked
    {
        // The log is held by reference and must outlive the element; in these tests it is a member
        // of the fixture, which outlives the lists inside a test body.
        Tracked(int id, std::vector<int>& log) : id(id), log(log) {}
        ~Tracked() { log.push_back(id); }
        int id;
        std::vector<int>& log;
    };

    class ManagedListTest : public ::testing::Test
    {
    protected:
        // Adds elements 0..count-1.
        void Fill(ManagedList<Tracked>& list, int count)
        {
            for (int i = 0; i < count; ++i)
            {
                auto* p = new Tracked(i, m_deleted);
                // A second record of the pointer, since a list without ownership may drop it
                // before the test ends.
                m_all.push_back(p);
                list.Add(p);
            }
        }

        std::vector<int> Ids(const ManagedList<Tracked>& list) const
        {
            std::vector<int> ids;
            // A null slot shows as -1, an id that Fill never hands out.
            for (unsigned int i = 0; i < list.Size(); ++i) ids.push_back(list[i] != nullptr ? list[i]->id : -1);
            return ids;
        }

        // Frees what a non-owning list left behind.
        void DeleteAll()
        {
            // For lists without ownership only: after an owning list has deleted its elements
            // these pointers dangle. Deleting also writes to m_deleted, so the log has to be
            // checked first.
            for (Tracked* p : m_all) delete p;
            m_all.clear();
        }

        std::vector<int> m_deleted;
        std::vector<Tracked*> m_all;
    };
}

TEST_F(ManagedListTest, DestroyingOwningListDeletesEachElementOnce)
{
    {
        ManagedList<Tracked> list(true, false);
        Fill(list, 4);
        EXPECT_EQ(4u, list.Size());
        EXPECT_FALSE(list.IsEmpty());
        EXPECT_EQ(0, list.Front()->id);
        EXPECT_EQ(3, list.Back()->id);
        EXPECT_TRUE(m_deleted.empty());
    }
    // Elements are deleted from front to back.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), m_deleted);
}

TEST_F(ManagedListTest, DeleteRangeClosesTheGapAndDeletesWhenOwning)
{
    ManagedList<Tracked> list(true, false);
    Fill(list, 5);
    // The range is half open: from 1 up to but not including 3, so elements 1 and 2 go and 3 moves
    // to index 1.
    list.DeleteRange(1, 3);
    EXPECT_EQ((std::vector<int>{1, 2}), m_deleted);
    EXPECT_EQ((std::vector<int>{0, 3, 4}), Ids(list));

    // With both ends equal the range is empty and nothing changes, as long as the start is a valid
    // index.
    list.DeleteRange(1, 1);
    EXPECT_EQ((std::vector<int>{0, 3, 4}), Ids(list));
}

TEST_F(ManagedListTest, ListWithoutOwnershipOnlyDropsPointers)
{
    {
        ManagedList<Tracked> list(false, false);
        Fill(list, 3);
        list.DeleteRange(0, 2);
        // After the range is dropped one element is left, at index 0. The second argument asks for
        // its slot to be closed as well.
        list.DoDelete(0, true);
        EXPECT_TRUE(list.IsEmpty());
        // Refilled so that the destructor, too, has pointers it must leave alone.
        Fill(list, 2);
    }
    EXPECT_TRUE(m_deleted.empty());
    DeleteAll();
}

TEST_F(ManagedListTest, DoDelete)
{
    ManagedList<Tracked> list(true, false);
    Fill(list, 3);
    list.DoDelete(1, true);
    EXPECT_EQ((std::vector<int>{1}), m_deleted);
    EXPECT_EQ((std::vector<int>{0, 2}), Ids(list));

    // Keeping the slot must not leave the deleted element behind for a second delete.
    list.DoDelete(0, false);
    EXPECT_EQ(2u, list.Size());
    // The slot stays as a null even though this list refuses null items in Add. Resize(0) then
    // meets the null and deletes only element 2.
    EXPECT_EQ(nullptr, list[0]);
    list.Resize(0);
    EXPECT_EQ((std::vector<int>{1, 0, 2}), m_deleted);
}

TEST_F(ManagedListTest, Resize)
{
    // Null items have to be allowed here, because growing fills the new slots with null.
    ManagedList<Tracked> list(true, true);
    list.Resize(0);
    Fill(list, 2);
    list.Resize(4);
    EXPECT_EQ((std::vector<int>{0, 1, -1, -1}), Ids(list));
    list.Resize(4);
    EXPECT_EQ(4u, list.Size());
    // Shrinking from 4 to 1 drops element 1 and two nulls, and only the element reaches the log.
    list.Resize(1);
    EXPECT_EQ((std::vector<int>{1}), m_deleted);
    EXPECT_EQ((std::vector<int>{0}), Ids(list));
}

TEST_F(ManagedListTest, Preconditions)
{
    // The expected text is the asserted expression as written in the library, so renaming a
    // variable there changes these strings.
    EXPECT_ESS_ASSERT(
        {
            ManagedList<int> list(true, false);
            list.Add(nullptr);
        },
        "item != 0");
    EXPECT_ESS_ASSERT(
        {
            ManagedList<int> list(true, false);
            list.Add(new int(1));
            list.Resize(2);
        },
        "m_allowNullItems");

    const ManagedList<int> empty(true, false);
    EXPECT_ESS_ASSERT(empty.Front(), "!m_list.empty()");
    EXPECT_ESS_ASSERT(empty.Back(), "!m_list.empty()");
    EXPECT_ESS_ASSERT(empty[0], "index < m_list.size()");

    struct Case
    {
        unsigned int from;
        unsigned int to;
        const char* expr;
    };
    // Two elements; an empty range at the end is refused too.
    const Case cases[] = {
        {2, 2, "from < m_list.size()"},
        {0, 3, "to <= m_list.size()"},
        {1, 0, "from <= to"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expr);
        EXPECT_ESS_ASSERT(
            {
                ManagedList<int> list(true, false);
                list.Add(new int(1));
                list.Add(new int(2));
                list.DeleteRange(c.from, c.to);
            },
            c.expr);
    }
    EXPECT_ESS_ASSERT(
        {
            ManagedList<int> list(true, false);
            list.DoDelete(0, true);
        },
        "IndexInRange(index)");
}

TEST_F(ManagedListTest, NullItemsAllowed)
{
    ManagedList<Tracked> list(true, true);
    list.Add(nullptr);
    Fill(list, 1);
    // Deleting a null slot in an owning list removes the slot and logs nothing, and the element
    // behind it moves to index 0.
    list.DoDelete(0, true);
    EXPECT_EQ((std::vector<int>{0}), Ids(list));
    EXPECT_TRUE(m_deleted.empty());
}
