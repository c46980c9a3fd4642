#pragma once

#include <cstdint>
#include <string>

namespace Utils
{
    // A member that detects calls into its object after the object's destruction: a
    // destroyed (or overwritten, or copied) detector fails the fatal assertion
    // "Zombie detected! MemInfo: <reason>[; Ctor Info: ...][; Assert Info: ...]".
    //
    // The verdict lives in a separate signed block. Blocks come from a process-wide pool
    // whose memory is never given back to the system, so reading the block of a destroyed
    // detector reads memory that is still ours (a wiped signature), not freed heap memory.
    class ZombieDetector
    {
    public:
        struct MemBlock
        {
            static constexpr std::uint32_t c_headerSignature = 37057;   // 0x90C1
            static constexpr std::uint32_t c_aliveSignature = 659726;   // 0xA110E

            bool m_captured = false;
            std::uint32_t m_headerSignature = 0;
            const ZombieDetector* m_pOwner = nullptr;
            std::uint32_t m_aliveSignature = 0;

            // False for a collision: the block already names pOwner as its owner.
            bool Capture(const ZombieDetector* pOwner);
            // True when valid for pOwner; otherwise the reason goes to *pReason.
            bool Validate(const ZombieDetector* pOwner, std::string* pReason) const;
        };

        explicit ZombieDetector(const char* ctorInfo = nullptr);
        ~ZombieDetector();
        ZombieDetector(const ZombieDetector&) = delete;
        ZombieDetector& operator=(const ZombieDetector&) = delete;

        void AssertAlive(const char* info = nullptr) const
        {
            // The good path: two pointer tests and the block's comparisons, no allocation.
            if (m_pBlock != nullptr && (reinterpret_cast<std::uintptr_t>(m_pBlock) & m_mask) == 0 &&
                m_pBlock->m_captured && m_pBlock->m_headerSignature == MemBlock::c_headerSignature &&
                m_pBlock->m_aliveSignature == MemBlock::c_aliveSignature && m_pBlock->m_pOwner == this)
                return;
            Fail(info);
        }

        // Detectors whose capture met at least one collision, process-wide.
        static std::uint32_t CollisionCount();
        // The captured block (for tests).
        const MemBlock* Block() const { return m_pBlock; }

    private:
        void Init(const char* ctorInfo);
        void Fail(const char* info) const;

        MemBlock* m_pBlock = nullptr;
        std::uintptr_t m_mask = 0;      // the complement of the block's address
        const char* m_ctorInfo = nullptr;
    };
}
