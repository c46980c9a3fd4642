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

    // "name (id)", or the id alone for a thread without a name.
    std::wstring ThreadText(Platform::ThreadId id);
}
