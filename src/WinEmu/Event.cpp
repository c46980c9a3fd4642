/*
 * Signals by adding one to an eventfd counter and tests it with a zero-timeout poll, so neither
 * call waits.
 */
#include "WinEmu/Event.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "ESS/Assert.h"

namespace Win32
{
    // EFD_CLOEXEC keeps the descriptor out of programs started with exec. EFD_NONBLOCK makes a
    // write to a full counter fail with EAGAIN, which Set relies on, instead of blocking.
    Event::Event() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        if (m_fd < 0) ESS_THROW_MSG(ESS::Exception, L"Can't create event");
    }

    Event::~Event() { CloseHandleLogged(m_fd, L"Event"); }

    void Event::Set()
    {
        const std::uint64_t one = 1;
        for (;;)
        {
            const ssize_t n = ::write(m_fd, &one, sizeof(one));
            if (n == static_cast<ssize_t>(sizeof(one))) return;
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN: the counter is saturated, so the event is signalled anyway.
            if (n < 0 && errno == EAGAIN) return;
            ESS_THROW_MSG(ESS::Exception, L"Can't set event");
        }
    }

    bool Event::IsSet() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }
}
