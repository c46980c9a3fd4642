#pragma once

// Guard of a code path that must never be entered twice at the same time (a stream's
// capture or playback path): a second entry is a fatal assertion.

#include <atomic>
#include <cstdint>
#include <memory>

#include "ESS/Assert.h"
#include "Utils/IBasicInterface.h"

namespace PjsAudioDev
{
    class SingleUsage
    {
    public:
        class CheckObj : public Utils::IVirtualDestroy
        {
        public:
            explicit CheckObj(SingleUsage& owner) : m_owner(owner)
            {
                const std::int32_t val = m_owner.m_count.fetch_add(1, std::memory_order_acq_rel) + 1;
                ESS_ASSERT(val == 1);
            }
            ~CheckObj() override { m_owner.m_count.fetch_sub(1, std::memory_order_acq_rel); }
            CheckObj(const CheckObj&) = delete;
            CheckObj& operator=(const CheckObj&) = delete;

        private:
            SingleUsage& m_owner;
        };

        SingleUsage() = default;
        SingleUsage(const SingleUsage&) = delete;
        SingleUsage& operator=(const SingleUsage&) = delete;

        std::unique_ptr<Utils::IVirtualDestroy> Check() { return std::make_unique<CheckObj>(*this); }

    private:
        std::atomic<std::int32_t> m_count{0};
    };
}
