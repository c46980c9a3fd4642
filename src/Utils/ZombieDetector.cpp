/*
 * Gives each live detector a signed block from a shared pool and halts the process when detector
 * and block no longer agree. Construction captures a block that names the detector as owner;
 * destruction wipes the block's alive signature, returns it to the pool and clears the detector's
 * own pointer. AssertAlive does the quick test inline and comes to Fail only to word the reason.
 * The pool is locked, but a block's fields are written outside that lock, by whoever holds the
 * block.
 */
#include "Utils/ZombieDetector.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        std::atomic<std::uint32_t> g_collisions{0};
        const int c_collisionLimit = 32;

        // Blocks are carved from chunks that are never released; a freed block goes back to
        // a last-in first-out free list with its fields as they were left.
        class BlockPool
        {
        public:
            ZombieDetector::MemBlock* Alloc()
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_free.empty())
                {
                    auto* chunk = new ZombieDetector::MemBlock[c_chunk];
                    m_chunks.push_back(chunk);
                    // Pushed in reverse, so that the blocks are handed out from chunk[0] upwards.
                    for (int i = c_chunk - 1; i >= 0; --i) m_free.push_back(&chunk[i]);
                }
                ZombieDetector::MemBlock* p = m_free.back();
                m_free.pop_back();
                return p;
            }

            void Free(ZombieDetector::MemBlock* p)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_free.push_back(p);
            }

        private:
            static const int c_chunk = 64;
            std::mutex m_mutex;
            std::vector<ZombieDetector::MemBlock*> m_free;
            std::vector<ZombieDetector::MemBlock*> m_chunks;
        };

        BlockPool& Pool()
        {
            // Never deleted, so detectors inside static objects can still return their blocks
            // during process exit.
            static BlockPool* pool = new BlockPool;   // lives until the process ends
            return *pool;
        }
    }

    bool ZombieDetector::MemBlock::Capture(const ZombieDetector* pOwner)
    {
        ESS_ASSERT(!m_captured);
        ESS_ASSERT(pOwner != 0);
        // Happens when an object is rebuilt at the address of a destroyed one and the free list
        // returns the block just freed, which still names that address.
        if (m_pOwner == pOwner) return false;
        m_captured = true;
        m_headerSignature = c_headerSignature;
        m_pOwner = pOwner;
        m_aliveSignature = c_aliveSignature;
        return true;
    }

    // The first failing test names the reason, so a block since captured by another detector
    // passes the signatures and reports "Different owner".
    bool ZombieDetector::MemBlock::Validate(const ZombieDetector* pOwner, std::string* pReason) const
    {
        ESS_ASSERT(pOwner != 0);
        const char* reason = nullptr;
        if (!m_captured) reason = "Not captured!";
        else if (m_headerSignature != c_headerSignature) reason = "Bad header signature";
        else if (m_aliveSignature != c_aliveSignature) reason = "Bad alive signature";
        else if (m_pOwner != pOwner) reason = "Different owner";
        if (reason == nullptr) return true;
        if (pReason != nullptr) *pReason = reason;
        return false;
    }

    ZombieDetector::ZombieDetector(const char* ctorInfo)
    {
        Init(ctorInfo);
    }

    void ZombieDetector::Init(const char* ctorInfo)
    {
        // Only the pointer is kept, and Fail may read it after the detector's destruction: the
        // text must outlive both, as a string literal does.
        m_ctorInfo = ctorInfo;
        std::vector<MemBlock*> refused;
        for (;;)
        {
            MemBlock* p = Pool().Alloc();
            // A freed block comes back with this flag still set, and Capture asserts that it is
            // clear.
            p->m_captured = false;
            if (p->Capture(this))
            {
                m_pBlock = p;
                // A block address ANDed with its own complement is 0. If 0x1000 is overwritten
                // with 0x1008, the result is 8 and the pointer is rejected before it is followed.
                m_mask = ~reinterpret_cast<std::uintptr_t>(p);
                break;
            }
            // Held back until a capture succeeds; freed at once, the same block would be the next
            // one handed out.
            refused.push_back(p);
            // Counts the detector once, however many blocks it refuses.
            if (refused.size() == 1) ++g_collisions;
            if (refused.size() >= c_collisionLimit) ESS_HALT("ZombieDetector -- collision limit");
        }
        // A refused block is ours now: forget its old owner, so it cannot collide again.
        for (MemBlock* p : refused)
        {
            p->m_pOwner = nullptr;
            Pool().Free(p);
        }
    }

    ZombieDetector::~ZombieDetector()
    {
        if (m_pBlock != nullptr && m_pBlock->m_captured)
        {
            // Wiped before the block is freed: afterwards another thread may already have captured
            // it, and the wipe would hit a live signature.
            m_pBlock->m_aliveSignature = 0;
            Pool().Free(m_pBlock);
        }
        // The detector is read after its destruction on purpose; the optimiser may drop plain
        // stores to an object that is ending, so these go through volatile.
        *static_cast<decltype(m_pBlock) volatile*>(&m_pBlock) = nullptr;
        *static_cast<decltype(m_mask) volatile*>(&m_mask) = 0;
    }

    // Repeats the tests of AssertAlive in the same order to find which one failed.
    void ZombieDetector::Fail(const char* info) const
    {
        std::string reason;
        if (m_pBlock == nullptr) reason = "Null memory block";
        else if ((reinterpret_cast<std::uintptr_t>(m_pBlock) & m_mask) != 0) reason = "Bad pointer to block";
        else if (m_pBlock->Validate(this, &reason)) return;   // not reached: the fast test passed

        std::string text = "Zombie detected! MemInfo: " + reason;
        if (m_ctorInfo != nullptr) text += std::string("; Ctor Info: ") + m_ctorInfo;
        if (info != nullptr) text += std::string("; Assert Info: ") + info;
        ESS_HALT(text);
    }

    std::uint32_t ZombieDetector::CollisionCount()
    {
        return g_collisions.load();
    }
}
