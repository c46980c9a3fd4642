#pragma once

#include <cstddef>
#include <cstdint>

// Trampoline memory: 4096-byte blocks, each a 32-byte header and 127 slots of 32 bytes.
// Every block is mapped twice over one memory file: an executable view, whose
// addresses are the slots' addresses, and a writable view through which slots and
// header are written. No page is ever writable and executable at once.
namespace ApiHook
{
    class SlotAllocator
    {
    public:
        static constexpr std::size_t BlockSize = 4096;
        static constexpr std::size_t SlotSize = 32;
        static constexpr std::size_t SlotsPerBlock = BlockSize / SlotSize - 1;

        SlotAllocator() = default;
        ~SlotAllocator();
        SlotAllocator(const SlotAllocator&) = delete;
        SlotAllocator& operator=(const SlotAllocator&) = delete;

        // The executable address of a free slot, or null when no block can be mapped.
        std::uint8_t* Allocate();
        // Gives a slot back; a block left without used slots is unmapped.
        void Release(std::uint8_t* slot);
        // The writable alias of a slot's bytes.
        std::uint8_t* Writable(const std::uint8_t* slot) const;

        std::size_t BlockCount() const;

    private:
        struct Header;
        static Header* HeaderOf(const std::uint8_t* slot);

        Header* m_blocks = nullptr; // executable view of the newest block
    };
}
