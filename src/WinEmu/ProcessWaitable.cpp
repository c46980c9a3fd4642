/*
 * Asks the kernel for a pidfd on a process id and wraps the descriptor in a breakable waitable. A
 * failure comes back as error text beside a null waitable.
 */
#include "WinEmu/ProcessWaitable.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#include "WinEmu/Waitable.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef PIDFD_NONBLOCK
#define PIDFD_NONBLOCK 04000   // O_NONBLOCK
#endif

namespace Platform
{
    OpenProcessWaitableResult OpenProcessWaitable(pid_t pid)
    {
        OpenProcessWaitableResult res;
        if (pid <= 0)
        {
            // pidfd_open rejects these too, but be explicit: 0 and negatives name groups.
            res.error = Win32::GetErrorText(EINVAL);
            return res;
        }
        // The raw system call reports failure as -1 with the reason in errno, so errno has to be
        // read before another call can change it.
        const long fd = ::syscall(SYS_pidfd_open, static_cast<long>(pid), 0L);
        if (fd < 0)
        {
            res.error = Win32::GetErrorText(errno);
            return res;
        }
        // pidfd_open sets close-on-exec itself.
        res.waitable = std::make_unique<Win32::Waitable>(std::make_unique<Win32::HandleHolder>(static_cast<int>(fd)));
        return res;
    }
}
