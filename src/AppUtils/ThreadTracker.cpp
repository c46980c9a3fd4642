#include "AppUtils/ThreadTracker.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Platform/Mutex.h"
#include "WinEmu/ProcSnapshot.h"
#include "Platform/ThreadId.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadNames.h"
#include "Utils/ThreadSync.h"
#include "Utils/ThreadTracking.h"

namespace AppUtils
{
    namespace
    {
        // The handler runs while threads start and end, possibly while the thread holding
        // the log root waits for one of them: it never waits for the root longer than this.
        constexpr auto c_rootLockTimeout = std::chrono::milliseconds(1);

        std::string Join(const std::vector<std::string>& items, const char* separator)
        {
            std::string res;
            for (std::size_t i = 0; i < items.size(); ++i)
            {
                if (i != 0) res += separator;
                res += items[i];
            }
            return res;
        }
    }

    class ThreadTracker::Impl
    {
    public:
        Impl() : m_log(CvLogV2::GetRootLog(), "Threads")
        {
            std::vector<ThreadEntry> threads;
            {
                std::unique_ptr<Platform::IProcSnapshot> snapshot = Platform::CreateProcSnapshot();
                for (int i = 0; i < snapshot->ThreadCount(); ++i)
                {
                    const std::uint32_t id = snapshot->ThreadId(i);
                    threads.push_back({id, Utils::ThreadNames::Instance().Name(id)});
                }
            }
            m_log.Add(CvLogV2::LegacyTags::Instance().Info, "{}: {}", "startup", ListingText(threads));
            m_handle = Utils::ThreadTrackingNotification::Subscribe(
                [this](Utils::ThreadTrackingInfo info) { OnThread(info); });
        }

    private:
        void OnThread(Utils::ThreadTrackingInfo info)
        {
            Platform::MutexRecursive& rootMutex = CvLogV2::GetLogRoot().GetMutex();
            const bool free = rootMutex.try_lock_for(c_rootLockTimeout);
            // When free, the root stays locked (it is recursive) until the lines are written:
            // letting go first could make this thread wait for a holder that waits for it.
            std::unique_lock<Platform::MutexRecursive> rootLock;
            if (free) rootLock = std::unique_lock<Platform::MutexRecursive>(rootMutex, std::adopt_lock);
            const std::string line = fmt::format("{}{} id {}", free ? "" : "[blocked] ", info.begin ? "begin" : "end",
                                                 Utils::ThreadIdToString(Platform::CurrentThreadId()));
            const CvLogV2::Tag& tag = CvLogV2::LegacyTags::Instance().Info;
            {
                Utils::Mutexed<std::vector<std::string>>::Ptr pending(m_pending);
                if (!free)
                {
                    pending->push_back(line);
                    return;
                }
                for (const std::string& parked : *pending) m_log.Add(tag, parked.c_str());
                pending->clear();
            }
            m_log.Add(tag, line.c_str());
        }

        CvLogV2::Log m_log;
        Utils::Mutexed<std::vector<std::string>> m_pending;
        Utils::NotificationHandle m_handle;
    };

    ThreadTracker& ThreadTracker::Instance()
    {
        static ThreadTracker* p = new ThreadTracker;
        return *p;
    }

    ThreadTracker::ThreadTracker() : m_impl(new Impl) {}

    std::string ThreadTracker::ListingText(const std::vector<ThreadEntry>& threads)
    {
        if (threads.empty()) return "no thread info";
        std::vector<std::string> user;
        std::vector<std::string> system;
        for (const ThreadEntry& t : threads)
        {
            if (t.name.empty())
                system.push_back(Utils::ThreadIdToString(t.id));
            else
                user.push_back(fmt::format("{:>6}: {}", t.id, t.name));
        }
        return fmt::format("Threads: user {}, system {}", user.size(), system.size()) + "\n system: " +
               Join(system, ", ") + "\n" + Join(user, "\n");
    }
}
