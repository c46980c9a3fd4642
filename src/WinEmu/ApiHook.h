#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "WinEmu/ApiHookDecoder.h"
#include "WinEmu/ApiHookSlots.h"
#include "WinEmu/ApiHookTrampoline.h"

// In-process function hooking for IA-32 code: the target's first bytes become a jump
// to the replacement, and a trampoline keeps the real function callable.
// Stands for a Windows API hooking library: patches code in this process's own memory.
namespace ApiHook
{
    enum class Status : std::uint32_t
    {
        Ok = 0,
        AlreadyInitialized = 1,
        NotInitialized = 2,
        AlreadyCreated = 3,
        NotCreated = 4,
        Enabled = 5,
        Disabled = 6,
        NotExecutable = 7,
        UnsupportedFunction = 8,
        MemoryAlloc = 9,
        MemoryProtect = 10,
    };

    // The process-wide library. Only IA-32 code can be moved into a trampoline, so in
    // an x86-64 process CreateHook refuses every executable target with
    // UnsupportedFunction and no live code is ever patched.
    Status Initialize();
    Status CreateHook(void* target, void* replacement, void** trampoline);
    Status EnableHook(void* target); // null: every hook

    // The process-wide lock word: 0 free, 1 taken.
    class SpinLock
    {
    public:
        void lock();
        void unlock();

    private:
        std::atomic<std::uint32_t> m_word{0};
    };

    // The IA-32 code that hooks patch, as seen by the hook table.
    class ICodeSpace
    {
    public:
        virtual ~ICodeSpace() = default;
        // Committed memory with execute permission.
        virtual bool IsExecutable(std::uint32_t address) const = 0;
        // The bytes from address on, with the bytes before it when they are executable.
        virtual CodeView View(std::uint32_t address) const = 0;
        // The IA-32 address at which a trampoline slot executes.
        virtual std::uint32_t AddressOf(const std::uint8_t* slot) const = 0;
        // Writes code bytes (protection changed and restored, instruction cache
        // flushed); false when the protection cannot be changed.
        virtual bool Patch(std::uint32_t address, const std::uint8_t* bytes, std::size_t n) = 0;
        // Suspends every other thread, passing each instruction pointer through moveIp.
        virtual void Freeze(const std::function<std::uint32_t(std::uint32_t)>& moveIp) = 0;
        virtual void Unfreeze() = 0;
    };

    // Hooks over one code space; the public functions serialise on the lock.
    class HookTable
    {
    public:
        explicit HookTable(ICodeSpace& space);

        Status Initialize();
        Status CreateHook(std::uint32_t target, std::uint32_t replacement, std::uint32_t* trampoline);
        Status EnableHook(std::uint32_t target); // 0: every hook

    private:
        struct Entry
        {
            std::uint32_t target;
            std::uint32_t replacement;
            std::uint8_t* trampoline; // executable address of the slot
            std::uint32_t trampolineAddress;
            std::uint8_t backup[8];
            bool patchAbove;
            bool enabled;
            bool queueEnable;
            std::uint8_t count;
            std::uint8_t oldIps[MaxRelocated];
            std::uint8_t newIps[MaxRelocated];
        };

        Entry* Find(std::uint32_t target);
        Status Enable(Entry& e);
        std::uint32_t MoveIp(std::uint32_t ip) const;

        ICodeSpace& m_space;
        SpinLock m_lock;
        std::unique_ptr<SlotAllocator> m_slots; // with m_entries, the library's private heap
        std::vector<Entry> m_entries;
    };
}
