/*
 * Redirects IA-32 functions by overwriting their first bytes with a jump, while the displaced
 * instructions stay callable in a trampoline slot. A HookTable is used in order: Initialize
 * creates the slots, CreateHook builds a trampoline and records a disabled entry, and EnableHook
 * freezes the other threads, moves instruction pointers out of the bytes about to change, patches
 * and unfreezes. These three hold the table's spin lock, and the private helpers rely on that. The
 * free functions at the end have their own lock and flag, and they create no hooks in the running
 * process.
 */
#include "WinEmu/ApiHook.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace ApiHook
{
    // Attempts 0 to 31 yield after a failure, later ones sleep a millisecond, so a long wait costs
    // little processor time. The lock is not recursive: a thread that takes it twice waits
    // forever.
    void SpinLock::lock()
    {
        for (unsigned attempt = 0;; ++attempt)
        {
            // Reset on each pass, because a failed exchange stores the value it found here. Left
            // at 1, the next try would match a taken lock and succeed.
            std::uint32_t expected = 0;
            if (m_word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
            if (attempt < 32)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void SpinLock::unlock()
    {
        m_word.exchange(0, std::memory_order_release);
    }

    namespace
    {
        constexpr std::size_t FirstTableCapacity = 32;

        void Put32(std::uint8_t* p, std::uint32_t v)
        {
            for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }

    HookTable::HookTable(ICodeSpace& space) : m_space(space) {}

    Status HookTable::Initialize()
    {
        std::lock_guard<SpinLock> guard(m_lock);
        // The slot allocator doubles as the initialised mark. It is set last, so a failed
        // allocation leaves it null and Initialize can be called again.
        if (m_slots) return Status::AlreadyInitialized;
        try
        {
            m_entries.reserve(FirstTableCapacity);
            m_slots = std::make_unique<SlotAllocator>();
        }
        catch (const std::bad_alloc&)
        {
            return Status::MemoryAlloc;
        }
        return Status::Ok;
    }

    // The caller holds the lock. The pointer leads into m_entries and is good only until that
    // vector grows.
    HookTable::Entry* HookTable::Find(std::uint32_t target)
    {
        for (Entry& e : m_entries)
            if (e.target == target) return &e;
        return nullptr;
    }

    Status HookTable::CreateHook(std::uint32_t target, std::uint32_t replacement, std::uint32_t* trampoline)
    {
        std::lock_guard<SpinLock> guard(m_lock);
        if (!m_slots) return Status::NotInitialized;
        if (!m_space.IsExecutable(target) || !m_space.IsExecutable(replacement)) return Status::NotExecutable;
        if (Find(target)) return Status::AlreadyCreated;

        std::uint8_t* slot = m_slots->Allocate();
        if (!slot) return Status::MemoryAlloc;

        const CodeView view = m_space.View(target);
        const std::uint32_t slotAddress = m_space.AddressOf(slot);
        Trampoline t;
        if (!BuildTrampoline(view, slotAddress, t))
        {
            m_slots->Release(slot);
            return Status::UnsupportedFunction;
        }

        // Growth happens while a failure can still be undone by releasing the slot. The push_back
        // below then has room and cannot throw.
        if (m_entries.size() == m_entries.capacity())
        {
            try
            {
                m_entries.reserve(m_entries.capacity() * 2);
            }
            catch (const std::bad_alloc&)
            {
                m_slots->Release(slot);
                return Status::MemoryAlloc;
            }
        }
        std::memcpy(m_slots->Writable(slot), t.code, t.size);

        Entry e{};
        e.target = target;
        e.replacement = replacement;
        e.trampoline = slot;
        e.trampolineAddress = slotAddress;
        e.patchAbove = t.patchAbove;
        e.count = t.count;
        std::memcpy(e.oldIps, t.oldIps, sizeof e.oldIps);
        std::memcpy(e.newIps, t.newIps, sizeof e.newIps);
        // The backup covers the bytes that Enable overwrites, including those above the function
        // when the long jump goes there.
        if (t.patchAbove)
        {
            std::memcpy(e.backup, view.above, PatchSize);
            std::memcpy(e.backup + PatchSize, view.code, AbovePatchSize - PatchSize);
        }
        else
        {
            std::memcpy(e.backup, view.code, PatchSize);
        }
        m_entries.push_back(e);

        if (trampoline) *trampoline = slotAddress;
        return Status::Ok;
    }

    // Finds where a thread stopped inside a function about to be patched must continue. With
    // target 0x1000, trampoline 0x8000 and an old and new offset of 3, 0x1003 becomes 0x8003; an
    // address that matches no boundary is returned unchanged. It takes no lock, since EnableHook
    // already holds it.
    std::uint32_t HookTable::MoveIp(std::uint32_t ip) const
    {
        for (const Entry& e : m_entries)
        {
            if (e.enabled || !e.queueEnable) continue;
            for (std::size_t i = 0; i < e.count; ++i)
                if (ip == e.target + e.oldIps[i]) return e.trampolineAddress + e.newIps[i];
        }
        return ip;
    }

    Status HookTable::Enable(Entry& e)
    {
        std::uint8_t patch[AbovePatchSize];
        std::uint32_t at = e.target;
        std::size_t size = PatchSize;
        if (e.patchAbove)
        {
            at = e.target - static_cast<std::uint32_t>(PatchSize);
            size = AbovePatchSize;
            patch[5] = 0xEB;
            patch[6] = 0xF9; // back by 7 bytes, onto the jump above
        }
        // The jump distance counts from the end of the five-byte jump. From 0x1000 to 0x3000 it is
        // 0x3000 - 0x1005 = 0x1FFB, stored low byte first; for a replacement at a lower address
        // the unsigned subtraction wraps to the right negative distance.
        patch[0] = 0xE9;
        Put32(patch + 1, e.replacement - (at + 5));
        if (!m_space.Patch(at, patch, size)) return Status::MemoryProtect;
        e.enabled = true;
        e.queueEnable = true;
        return Status::Ok;
    }

    Status HookTable::EnableHook(std::uint32_t target)
    {
        std::lock_guard<SpinLock> guard(m_lock);
        if (!m_slots) return Status::NotInitialized;

        Status status = Status::Ok;
        if (target == 0)
        {
            // The flags must be set before Freeze, because MoveIp skips entries that are not
            // queued.
            for (Entry& e : m_entries) e.queueEnable = true;
            m_space.Freeze([this](std::uint32_t ip) { return MoveIp(ip); });
            for (Entry& e : m_entries)
            {
                if (e.enabled) continue;
                status = Enable(e);
                // The first failure ends the loop; hooks enabled before it stay enabled.
                if (status != Status::Ok) break;
            }
        }
        else
        {
            Entry* e = Find(target);
            // Both early returns come before Freeze, so no thread is left suspended.
            if (!e) return Status::NotCreated;
            if (e->enabled) return Status::Enabled;
            e->queueEnable = true;
            m_space.Freeze([this](std::uint32_t ip) { return MoveIp(ip); });
            status = Enable(*e);
        }
        m_space.Unfreeze();

        // A hook left unswitched keeps its queue flag in line with its state.
        for (Entry& e : m_entries) e.queueEnable = e.enabled;
        return status;
    }

    // The process-wide library.
    namespace
    {
        SpinLock g_lock;
        bool g_initialized = false;

        // Executable mappings of this process, from /proc/self/maps.
        bool IsExecutableAddress(const void* p)
        {
            if (!p) return false;
            std::FILE* f = std::fopen("/proc/self/maps", "re");
            if (!f) return false;
            const auto a = reinterpret_cast<std::uintptr_t>(p);
            bool found = false;
            char line[512];
            while (!found && std::fgets(line, sizeof line, f))
            {
                std::uintmax_t begin = 0, end = 0;
                char perms[5] = {};
                // The end address is exclusive, and the third permission character is the execute
                // flag, as in r-xp.
                if (std::sscanf(line, "%" SCNxMAX "-%" SCNxMAX " %4s", &begin, &end, perms) == 3)
                    found = a >= begin && a < end && perms[2] == 'x';
            }
            std::fclose(f);
            return found;
        }
    }

    Status Initialize()
    {
        std::lock_guard<SpinLock> guard(g_lock);
        if (g_initialized) return Status::AlreadyInitialized;
        g_initialized = true;
        return Status::Ok;
    }

    Status CreateHook(void* target, void* replacement, void** /*trampoline*/)
    {
        std::lock_guard<SpinLock> guard(g_lock);
        if (!g_initialized) return Status::NotInitialized;
        if (!IsExecutableAddress(target) || !IsExecutableAddress(replacement)) return Status::NotExecutable;
        // This process runs x86-64 code, which the IA-32 decoder cannot move.
        return Status::UnsupportedFunction;
    }

    Status EnableHook(void* target)
    {
        std::lock_guard<SpinLock> guard(g_lock);
        // A null target means every hook, and with none to enable that succeeds.
        if (!g_initialized) return Status::NotInitialized;
        // No hook can exist here (CreateHook refuses every target).
        return target ? Status::NotCreated : Status::Ok;
    }
}
