#include "Utils/GlobalMutex.h"

#include <mutex>

namespace Utils
{
    namespace
    {
        // A standard mutex rather than Qt's: the thread sanitizer sees its lock and unlock,
        // so the code it guards is checked, not reported as racing.
        // Made on first use, so a static initialiser elsewhere that locks it finds it ready.
        std::recursive_mutex& GlobalMutex()
        {
            static std::recursive_mutex mutex;
            return mutex;
        }

        // Makes it during static initialisation, before any thread could race to make it.
        [[maybe_unused]] std::recursive_mutex& g_init = GlobalMutex();
    }

    void LockGlobalMutex()
    {
        GlobalMutex().lock();
    }

    void UnlockGlobalMutex()
    {
        GlobalMutex().unlock();
    }
}
