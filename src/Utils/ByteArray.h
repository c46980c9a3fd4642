#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/smart_ptr/intrusive_ptr.hpp>

namespace Utils
{
    // Raw bytes as a cheap value: copies share one block, and every write first gives the
    // writing array a block of its own. A block's capacity is fixed when it is made.
    // An array is null (no block), empty (size 0) or holds bytes.
    class ByteArray
    {
        class ByteArrayData
        {
        public:
            ByteArrayData(std::uint32_t capacity, std::uint32_t size);
            ByteArrayData(const ByteArrayData&) = delete;
            ByteArrayData& operator=(const ByteArrayData&) = delete;

            // The bytes follow the block's record in the same allocation: one allocation per
            // block, made with `new (capacity) ByteArrayData(capacity, size)`.
            static void* operator new(std::size_t size, std::uint32_t capacity);
            static void operator delete(void* p);
            static void operator delete(void* p, std::uint32_t capacity);

            // Not initialised: the writer fills what it uses.
            std::uint8_t* const m_buff;
            const std::uint32_t m_capacity;
            std::uint32_t m_size;

            bool IsShared() const;

        private:
            // The count lives in the block so that the sole-holder test can be an acquire
            // load: a write after another thread dropped its copy must see that copy's reads
            // as finished.
            std::atomic<std::uint32_t> m_refs{0};

            friend void intrusive_ptr_add_ref(ByteArrayData* p)
            {
                p->m_refs.fetch_add(1, std::memory_order_relaxed);
            }
            friend void intrusive_ptr_release(ByteArrayData* p)
            {
                if (p->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
            }
        };

        class DataWrap
        {
        public:
            DataWrap() = default;
            explicit DataWrap(ByteArrayData* p) : m_data(p) {}

            // The block for writing, made private first.
            ByteArrayData& Get();
            const ByteArrayData* Peek() const { return m_data.get(); }

        private:
            boost::intrusive_ptr<ByteArrayData> m_data;
        };

    public:
        ByteArray() = default;
        explicit ByteArray(unsigned int capacity);
        // A capacity of 0 makes the block exactly as large as the content.
        ByteArray(const void* data, unsigned int size, unsigned int capacity = 0);
        ByteArray(unsigned int size, unsigned char value, unsigned int capacity = 0);
        explicit ByteArray(const std::string& s);

        bool IsNull() const { return m_data.Peek() == nullptr; }
        bool IsEmpty() const { return IsNull() || m_data.Peek()->m_size == 0; }
        unsigned int Size() const { return IsNull() ? 0 : m_data.Peek()->m_size; }
        unsigned int Capacity() const { return IsNull() ? 0 : m_data.Peek()->m_capacity; }
        bool IsValidIndex(unsigned int index) const { return !IsNull() && index < Size(); }
        void AssertIsNotNull() const;

        const std::uint8_t* Data() const;
        // Writable: makes the block private first.
        std::uint8_t* Data();
        const std::uint8_t& operator[](unsigned int index) const;

        // Hex text of the bytes from `offset` on, cut after maxBytes bytes (0: no cut).
        std::string ToString(unsigned int maxBytes = 0, unsigned int offset = 0) const;

        // Without `grow` the bytes must fit the block's capacity; with it the array moves to
        // a block of exactly the needed size when they do not.
        void Append(const void* p, unsigned int size, bool grow);
        void Append(const ByteArray& ba, bool grow);

        // Bytes between the old and the new size keep whatever the block held.
        void Resize(unsigned int size);
        void Fill(unsigned int size, unsigned char value);
        // Returns the first `size` bytes and removes them; this array keeps its capacity.
        ByteArray CutFromBegin(unsigned int size);

    private:
        DataWrap m_data;
    };
}
