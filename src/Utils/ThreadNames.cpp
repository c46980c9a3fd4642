#include "Utils/ThreadNames.h"

#include <algorithm>

#include "ESS/Assert.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    ThreadNames::ThreadNames()
    {
        m_entries.emplace_back(Platform::CurrentThreadId(), "main");
    }

    ThreadNames& ThreadNames::Instance()
    {
        // Never destroyed: threads may still ask for names during process exit.
        static ThreadNames* p = new ThreadNames;
        ESS_ASSERT(p != 0);
        return *p;
    }

    void ThreadNames::Register(Platform::ThreadId id, const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [id](const auto& e) { return e.first == id; });
        if (it != m_entries.end()) ESS_HALT("Duplicate thread ID " + std::to_string(id));
        m_entries.emplace_back(id, name);
    }

    void ThreadNames::Unregister(Platform::ThreadId id)
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [id](const auto& e) { return e.first == id; });
        if (it == m_entries.end()) ESS_HALT("No thread ID " + std::to_string(id));
        m_entries.erase(it);
    }

    std::string ThreadNames::Name(Platform::ThreadId id) const
    {
        std::lock_guard lock(m_mutex);
        for (const auto& e : m_entries)
            if (e.first == id) return e.second;
        return {};
    }

    std::string ThreadNames::NameWithCreator(const std::string& name)
    {
        return name + "/" + Instance().Name(Platform::CurrentThreadId());
    }

    ThreadNameGuard::~ThreadNameGuard()
    {
        ThreadNames::Instance().Unregister(m_id);
    }

    std::wstring ThreadText(Platform::ThreadId id)
    {
        std::string name = ThreadNames::Instance().Name(id);
        std::wstring idText = LocaleStringToUnicode(ThreadIdToString(id));
        if (name.empty()) return idText;
        return LocaleStringToUnicode(name) + L" (" + idText + L")";
    }
}
