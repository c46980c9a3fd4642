#pragma once

// A scoped lock whose release runs guarded.

#include <boost/function.hpp>

#include "ESS/ExceptionInfo.h"
#include "ESS/OsTryCatch.h"

namespace Utils
{
    // Locks any lockable (Platform::Mutex, Platform::MutexRecursive, std::mutex, ...) for the
    // extent of a scope. The release step runs under Platform::OsTryCatch (enOsTCTRegular): an
    // exception escaping it ends the process with a halt at location "Utils::LockGuard".
    // Movable, so that a function can return a held lock; a moved-from guard releases nothing.
    class LockGuard
    {
    public:
        template <class M>
        explicit LockGuard(M& mutex)
        {
            mutex.lock();
            m_release = [&mutex] { mutex.unlock(); };
        }

        LockGuard(LockGuard&& other) noexcept : m_release(std::move(other.m_release)) { other.m_release.clear(); }
        LockGuard(const LockGuard&) = delete;
        LockGuard& operator=(const LockGuard&) = delete;
        LockGuard& operator=(LockGuard&&) = delete;

        ~LockGuard()
        {
            if (m_release.empty()) return;
            auto step = [this] { m_release(); };
            ExecuterWrapper<decltype(step)> work(step);
            std::unique_ptr<ExceptionInfo> info = Platform::OsTryCatch(work, Platform::enOsTCTRegular);
            if (info) ESS::HaltOnUnexpected(*info, L"Utils::LockGuard");
            m_release.clear();
        }

    private:
        boost::function<void()> m_release;
    };
}
