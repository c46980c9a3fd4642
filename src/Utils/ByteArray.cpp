/*
 * Implements a copy-on-write byte buffer. Reads go through Peek, which leaves a block shared;
 * writes go through Get, which swaps in a private copy when there are other holders. The
 * constructors that take content make an empty block first and let Append or Fill set its size.
 * Since a block cannot change its capacity, growing and cutting both build a new block and move it
 * into m_data.
 */
#include "Utils/ByteArray.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "ESS/Assert.h"
#include "Utils/IntToString.h"

namespace Utils
{
    // ---- ByteArrayData

    ByteArray::ByteArrayData::ByteArrayData(std::uint32_t capacity, std::uint32_t size)
        : m_buff(reinterpret_cast<std::uint8_t*>(this + 1)), m_capacity(capacity), m_size(size)
    {
        ESS_ASSERT(size <= capacity);
    }

    void* ByteArray::ByteArrayData::operator new(std::size_t size, std::uint32_t capacity)
    {
        // The record comes first and capacity bytes follow it, which is why m_buff can be this +
        // 1. Bytes need no alignment padding in between.
        return ::operator new(size + capacity);
    }

    void ByteArray::ByteArrayData::operator delete(void* p)
    {
        ::operator delete(p);
    }

    void ByteArray::ByteArrayData::operator delete(void* p, std::uint32_t)
    {
        ::operator delete(p);
    }

    bool ByteArray::ByteArrayData::IsShared() const
    {
        return m_refs.load(std::memory_order_acquire) != 1;
    }

    // ---- DataWrap

    ByteArray::ByteArrayData& ByteArray::DataWrap::Get()
    {
        ESS_ASSERT(m_data.get() != NULL);
        if (m_data->IsShared())
        {
            // The copy keeps the full capacity, so an append that fitted the shared block still
            // fits the private one. Only m_size bytes are copied; whatever lay beyond them is
            // lost.
            boost::intrusive_ptr<ByteArrayData> copy(new (m_data->m_capacity) ByteArrayData(m_data->m_capacity, m_data->m_size));
            std::memcpy(copy->m_buff, m_data->m_buff, m_data->m_size);
            m_data = std::move(copy);
        }
        return *m_data;
    }

    // ---- ByteArray

    ByteArray::ByteArray(unsigned int capacity) : m_data(new (capacity) ByteArrayData(capacity, 0))
    {
    }

    ByteArray::ByteArray(const void* data, unsigned int size, unsigned int capacity)
    {
        if (capacity == 0) capacity = size;
        ESS_ASSERT(capacity >= size);
        // Size starts at 0 because Append writes at the current size and then advances it: 3 bytes
        // with capacity 8 go to offset 0 and leave size 3.
        m_data = DataWrap(new (capacity) ByteArrayData(capacity, 0));
        Append(data, size, false);
    }

    ByteArray::ByteArray(unsigned int size, unsigned char value, unsigned int capacity)
    {
        if (capacity == 0) capacity = size;
        ESS_ASSERT(capacity >= size);
        m_data = DataWrap(new (capacity) ByteArrayData(capacity, 0));
        Fill(size, value);
    }

    ByteArray::ByteArray(const std::string& s)
    {
        ESS_ASSERT(!s.empty());
        m_data = DataWrap(new (static_cast<std::uint32_t>(s.size())) ByteArrayData(static_cast<std::uint32_t>(s.size()), 0));
        Append(s.data(), static_cast<unsigned int>(s.size()), false);
    }

    void ByteArray::AssertIsNotNull() const
    {
        ESS_ASSERT(!IsNull());
    }

    const std::uint8_t* ByteArray::Data() const
    {
        ESS_ASSERT(!IsNull());
        return m_data.Peek()->m_buff;
    }

    std::uint8_t* ByteArray::Data()
    {
        ESS_ASSERT(!IsNull());
        // Get may replace the block, so a pointer taken earlier through the const overload can
        // refer to the block left behind.
        return m_data.Get().m_buff;
    }

    const std::uint8_t& ByteArray::operator[](unsigned int index) const
    {
        ESS_ASSERT(!IsNull());
        ESS_ASSERT(IsValidIndex( index ));
        return m_data.Peek()->m_buff[index];
    }

    std::string ByteArray::ToString(unsigned int maxBytes, unsigned int offset) const
    {
        if (IsEmpty()) return {};
        ESS_ASSERT(offset <= Size());
        return DumpToHexString(Data() + offset, Size() - offset, maxBytes);
    }

    void ByteArray::Append(const void* p, unsigned int count, bool grow)
    {
        ESS_ASSERT(p != NULL);
        // A null array gets a block of exactly count bytes, so this append fits even without grow.
        if (IsNull()) m_data = DataWrap(new (count) ByteArrayData(count, 0));

        // Widened so that the sums below cannot wrap around 32 bits.
        const std::uint64_t size = count;

        // The source may lie in our own block. Both blocks this call may leave stay alive
        // until the bytes are copied: a shared one (its other holders may drop it meanwhile)
        // and the one a growing append moves away from.
        DataWrap shared;
        // The extra reference also makes Get below see a shared block, so it copies even if the
        // other holders let go in between.
        if (m_data.Peek()->IsShared()) shared = m_data;
        DataWrap previous;
        {
            ByteArrayData& ba = m_data.Get();
            const std::uint64_t needed = ba.m_size + size;
            // With size 6, capacity 8 and count 5, needed is 11 and the new block holds exactly
            // 11, leaving no spare room for the next append. A sum beyond 32 bits skips this
            // branch and fails the assertion below.
            if (grow && ba.m_capacity < needed && needed <= std::numeric_limits<std::uint32_t>::max())
            {
                DataWrap bigger(new (static_cast<std::uint32_t>(needed)) ByteArrayData(static_cast<std::uint32_t>(needed), ba.m_size));
                std::memcpy(bigger.Get().m_buff, ba.m_buff, ba.m_size);
                previous = std::move(m_data);
                m_data = std::move(bigger);
            }
        }

        ByteArrayData& ba = m_data.Get();
        ESS_ASSERT(( ba.m_size + size ) <= ba.m_capacity);
        // memmove: a source inside this block may overlap the destination.
        if (count != 0) std::memmove(ba.m_buff + ba.m_size, p, count);
        ba.m_size += count;
    }

    void ByteArray::Append(const ByteArray& ba, bool grow)
    {
        ESS_ASSERT(!ba.IsNull());
        Append(ba.Data(), ba.Size(), grow);
    }

    void ByteArray::Resize(unsigned int size)
    {
        ESS_ASSERT(!IsNull());
        ByteArrayData& ba = m_data.Get();
        ESS_ASSERT(size <= ba.m_capacity);
        ba.m_size = size;
    }

    void ByteArray::Fill(unsigned int size, unsigned char value)
    {
        ESS_ASSERT(!IsNull());
        ByteArrayData& ba = m_data.Get();
        ESS_ASSERT(size <= ba.m_capacity);
        std::memset(ba.m_buff, value, size);
        ba.m_size = size;
    }

    ByteArray ByteArray::CutFromBegin(unsigned int size)
    {
        ESS_ASSERT(!IsNull());
        m_data.Get();
        ESS_ASSERT(size <= m_data.Get().m_size);

        const ByteArrayData& old = m_data.Get();
        // Cutting 4 from 10 bytes with capacity 16 gives a result of size and capacity 4, while
        // bytes 4 to 9 go to offset 0 of a new 16-byte block. old refers to the current block, so
        // m_data is replaced only after both copies are made.
        ByteArray result(old.m_buff, size, 0);
        const std::uint32_t rest = old.m_size - size;
        DataWrap remaining(new (old.m_capacity) ByteArrayData(old.m_capacity, rest));
        std::memcpy(remaining.Get().m_buff, old.m_buff + size, rest);
        m_data = std::move(remaining);
        return result;
    }
}
