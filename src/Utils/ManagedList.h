#pragma once

#include <vector>

#include "ESS/Assert.h"

namespace Utils
{
    // A list of pointers that may own what they point to: an owning list deletes an element
    // when it is removed and when the list is destroyed.
    template <class T>
    class ManagedList
    {
    public:
        explicit ManagedList(bool owning = true, bool allowNullItems = false)
            : m_owning(owning), m_allowNullItems(allowNullItems)
        {
        }

        // Copies would delete the same elements twice.
        ManagedList(const ManagedList&) = delete;
        ManagedList& operator=(const ManagedList&) = delete;

        ~ManagedList()
        {
            Resize(0);
        }

        bool IsOwning() const { return m_owning; }
        bool AllowNullItems() const { return m_allowNullItems; }

        unsigned int Size() const { return static_cast<unsigned int>(m_list.size()); }
        bool IsEmpty() const { return m_list.empty(); }
        bool IndexInRange(unsigned int index) const { return index < m_list.size(); }

        void Add(T* item)
        {
            if (!m_allowNullItems) ESS_ASSERT(item != 0);
            m_list.push_back(item);
        }

        T* operator[](unsigned int index) const
        {
            ESS_ASSERT(index < m_list.size());
            return m_list[index];
        }

        T* Front() const
        {
            ESS_ASSERT(!m_list.empty());
            return m_list.front();
        }

        T* Back() const
        {
            ESS_ASSERT(!m_list.empty());
            return m_list.back();
        }

        // Removes [from, to); an empty range at the end is refused.
        void DeleteRange(unsigned int from, unsigned int to)
        {
            ESS_ASSERT(from < m_list.size());
            ESS_ASSERT(to <= m_list.size());
            ESS_ASSERT(from <= to);
            for (unsigned int i = from; i < to; ++i) DoDelete(i, false);
            m_list.erase(m_list.begin() + from, m_list.begin() + to);
        }

        // Deletes the element when owning; `erase` also removes its slot. A slot that is kept
        // is cleared, so the deleted element is never reached (or deleted) again.
        void DoDelete(unsigned int index, bool erase)
        {
            ESS_ASSERT(IndexInRange(index));
            if (m_owning && m_list[index] != nullptr)
            {
                delete m_list[index];
                m_list[index] = nullptr;
            }
            if (erase) m_list.erase(m_list.begin() + index);
        }

        // Grows by null slots (only when they are allowed) or shrinks by deleting the tail.
        void Resize(unsigned int newSize)
        {
            if (newSize > m_list.size())
            {
                ESS_ASSERT(m_allowNullItems);
                m_list.resize(newSize, nullptr);
            }
            else if (newSize < m_list.size())
            {
                DeleteRange(newSize, Size());
            }
            ESS_ASSERT(m_list.size() == newSize);
        }

    private:
        bool m_owning;
        bool m_allowNullItems;
        std::vector<T*> m_list;
    };
}
