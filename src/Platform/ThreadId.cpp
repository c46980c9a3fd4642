#include "Platform/ThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Platform
{
    ThreadId CurrentThreadId()
    {
        // Not cached: a forked child must see its own id.
        return static_cast<ThreadId>(::syscall(SYS_gettid));
    }
}
