#include "iCore/TickSource.h"

#include <atomic>
#include <ctime>

namespace iCore
{
    namespace
    {
        class Monotonic : public ITickSource
        {
        public:
            std::uint32_t GetTickCount() override
            {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
                return static_cast<std::uint32_t>(ms);
            }
        };

        std::atomic<ITickSource*> g_source{nullptr};
    }

    ITickSource& MonotonicTickSource()
    {
        static Monotonic source;
        return source;
    }

    void SetTickSource(ITickSource* pSource)
    {
        g_source.store(pSource, std::memory_order_release);
    }

    std::uint32_t GetTickCount()
    {
        ITickSource* p = g_source.load(std::memory_order_acquire);
        return p != nullptr ? p->GetTickCount() : MonotonicTickSource().GetTickCount();
    }
}
