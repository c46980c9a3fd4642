#include "WinEmu/ApiHookSlots.h"

#include <sys/mman.h>
#include <unistd.h>

#include "ESS/Assert.h"

namespace ApiHook
{
    // Read through the executable view, written through the writable one.
    struct SlotAllocator::Header
    {
        Header* next;           // executable view of the next older block
        std::uint8_t* freeList; // executable address of the first free slot
        std::uint32_t used;
        std::uint8_t* writable; // writable view of this block
    };


    namespace
    {
        // Free slots link to the next free slot through their first bytes.
        struct FreeSlot
        {
            std::uint8_t* next;
        };
    }

    SlotAllocator::~SlotAllocator()
    {
        // Trampolines live as long as their hooks; whatever is left goes with the owner.
        while (m_blocks)
        {
            Header* next = m_blocks->next;
            ::munmap(m_blocks->writable, BlockSize);
            ::munmap(m_blocks, BlockSize);
            m_blocks = next;
        }
    }

    static_assert(SlotAllocator::SlotSize >= sizeof(void*) * 4);

    SlotAllocator::Header* SlotAllocator::HeaderOf(const std::uint8_t* slot)
    {
        return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(slot) & ~std::uintptr_t(BlockSize - 1));
    }

    std::uint8_t* SlotAllocator::Writable(const std::uint8_t* slot) const
    {
        const Header* h = HeaderOf(slot);
        return h->writable + (slot - reinterpret_cast<const std::uint8_t*>(h));
    }

    std::uint8_t* SlotAllocator::Allocate()
    {
        Header* block = m_blocks;
        while (block && !block->freeList) block = block->next;

        if (!block)
        {
            const int fd = ::memfd_create("ApiHook", MFD_CLOEXEC);
            if (fd < 0) return nullptr;
            void* exec = MAP_FAILED;
            void* rw = MAP_FAILED;
            if (::ftruncate(fd, BlockSize) == 0)
            {
                exec = ::mmap(nullptr, BlockSize, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
                rw = ::mmap(nullptr, BlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            }
            ::close(fd);
            if (exec == MAP_FAILED || rw == MAP_FAILED)
            {
                if (exec != MAP_FAILED) ::munmap(exec, BlockSize);
                if (rw != MAP_FAILED) ::munmap(rw, BlockSize);
                return nullptr;
            }

            auto* execBytes = static_cast<std::uint8_t*>(exec);
            auto* rwBytes = static_cast<std::uint8_t*>(rw);
            // Thread the slots in address order, so the lowest is handed out first.
            std::uint8_t* next = nullptr;
            for (std::size_t i = SlotsPerBlock; i >= 1; --i)
            {
                reinterpret_cast<FreeSlot*>(rwBytes + i * SlotSize)->next = next;
                next = execBytes + i * SlotSize;
            }
            auto* header = reinterpret_cast<Header*>(rwBytes);
            header->next = m_blocks;
            header->freeList = next;
            header->used = 0;
            header->writable = rwBytes;
            block = static_cast<Header*>(exec);
            m_blocks = block;
        }

        auto* header = reinterpret_cast<Header*>(block->writable);
        std::uint8_t* slot = block->freeList;
        header->freeList = reinterpret_cast<const FreeSlot*>(slot)->next;
        ++header->used;
        return slot;
    }

    void SlotAllocator::Release(std::uint8_t* slot)
    {
        ESS_ASSERT(slot != nullptr);
        Header* block = HeaderOf(slot);
        ESS_ASSERT(block->used > 0);

        auto* header = reinterpret_cast<Header*>(block->writable);
        reinterpret_cast<FreeSlot*>(Writable(slot))->next = block->freeList;
        header->freeList = slot;
        if (--header->used > 0) return;

        Header** link = &m_blocks;
        while (*link != block)
        {
            ESS_ASSERT(*link != nullptr);
            link = &(*link)->next;
        }
        // The link lives in a header too, so it is written through that header's writable view.
        if (link == &m_blocks)
            m_blocks = block->next;
        else
            reinterpret_cast<Header*>(HeaderOf(reinterpret_cast<std::uint8_t*>(link))->writable)->next = block->next;

        std::uint8_t* rw = block->writable;
        ::munmap(block, BlockSize);
        ::munmap(rw, BlockSize);
    }

    std::size_t SlotAllocator::BlockCount() const
    {
        std::size_t n = 0;
        for (const Header* h = m_blocks; h; h = h->next) ++n;
        return n;
    }
}
