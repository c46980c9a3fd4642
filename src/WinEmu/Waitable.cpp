#include "WinEmu/Waitable.h"

#include <cerrno>
#include <chrono>
#include <poll.h>

#include "ESS/Assert.h"

namespace Win32
{
    Waitable::Waitable(std::unique_ptr<HandleHolder> object) : m_object(std::move(object))
    {
        ESS_ASSERT(m_object);
    }

    Waitable::~Waitable()
    {
        // Members go in reverse order: the break event first, then the object.
    }

    bool Waitable::Wait(const std::int32_t& timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        const bool infinite = timeoutMs < 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
        for (;;)
        {
            int slice = -1;
            if (!infinite)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                slice = left > 0 ? static_cast<int>(left) : 0;
            }
            pollfd fds[2] = {{m_object->Get(), POLLIN, 0}, {m_break.Get(), POLLIN, 0}};
            const int rc = ::poll(fds, 2, slice);
            if (rc > 0) return true;
            if (rc == 0) return infinite;   // a time-out; cannot happen when infinite
            if (errno == EINTR) continue;   // a signal is no outcome: wait on for the rest
            return true;                    // the wait failed: reads as signalled
        }
    }
}
