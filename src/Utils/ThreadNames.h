#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ThreadId.h"

namespace Utils
{
    // The process-wide registry of thread names; the thread that creates it is "main".
    class ThreadNames
    {
    public:
        static ThreadNames& Instance();

        void Register(Platform::ThreadId id, const std::string& name);
        void Unregister(Platform::ThreadId id);
        std::string Name(Platform::ThreadId id) const;

        // The name for a new thread: the name, "/" and the calling thread's name.
        static std::string NameWithCreator(const std::string& name);

    private:
        ThreadNames();

        mutable std::recursive_mutex m_mutex;
        std::vector<std::pair<Platform::ThreadId, std::string>> m_entries;
    };

    // Unregisters a thread id when it goes (the thread entry of Platform::Thread holds one
    // while the body runs); never throws.
    class ThreadNameGuard
    {
    public:
        explicit ThreadNameGuard(Platform::ThreadId id) : m_id(id) {}
        ~ThreadNameGuard();
        ThreadNameGuard(const ThreadNameGuard&) = delete;
        ThreadNameGuard& operator=(const ThreadNameGuard&) = delete;

    private:
        Platform::ThreadId m_id;
    };

    // "name (id)", or the id alone for a thread without a name.
    std::wstring ThreadText(Platform::ThreadId id);
}
