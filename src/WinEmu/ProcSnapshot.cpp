#include "WinEmu/ProcSnapshot.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ESS/Assert.h"
#include "WinEmu/Processes.h"
#include "Platform/SysFiles.h"

namespace Platform
{
    namespace
    {
        struct ThreadEntry
        {
            std::uint32_t id;
            std::string basePriority;   // empty when the stat file could not be read
        };

        // "tid (comm) state ppid ... priority(18th field) nice ..."; the name may hold blanks
        // and parentheses, so the fields start after the last ')'.
        std::string ReadPriority(const std::string& statPath)
        {
            std::string text;
            if (!ReadSysFile(statPath, text)) return {};
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos) return {};
            std::istringstream rest(text.substr(close + 1));
            std::string field;
            // The fields after the name begin with the 3rd; the priority is the 18th.
            for (int n = 3; rest >> field; ++n)
                if (n == 18) return field;
            return {};
        }

        class ProcSnapshot : public IProcSnapshot
        {
        public:
            explicit ProcSnapshot(const std::string& taskDir)
            {
                DIR* dir = ::opendir(taskDir.c_str());
                if (dir == nullptr) ESS_THROW_MSG(Win32::ToolHelpException, L"ToolHelpException");
                while (const dirent* d = ::readdir(dir))
                {
                    if (!IsAllDigits(d->d_name)) continue;
                    const auto id = static_cast<std::uint32_t>(std::strtoul(d->d_name, nullptr, 10));
                    m_threads.push_back({id, ReadPriority(taskDir + "/" + d->d_name + "/stat")});
                }
                ::closedir(dir);
                // A live process has at least the calling thread; an empty list means the
                // folder was not a task list.
                if (m_threads.empty()) ESS_THROW_MSG(Win32::ToolHelpException, L"ToolHelpException");
            }

            std::string ThreadBasePriority(std::uint32_t threadId) const override
            {
                for (const ThreadEntry& t : m_threads)
                    if (t.id == threadId) return t.basePriority.empty() ? "?" : t.basePriority;
                return "?";
            }

            int ThreadCount() const override { return static_cast<int>(m_threads.size()); }

            std::uint32_t ThreadId(int index) const override { return m_threads[static_cast<std::size_t>(index)].id; }

        private:
            std::vector<ThreadEntry> m_threads;
        };
    }

    std::unique_ptr<IProcSnapshot> CreateProcSnapshot()
    {
        return CreateProcSnapshot("/proc/self/task");
    }

    std::unique_ptr<IProcSnapshot> CreateProcSnapshot(const std::string& taskDir)
    {
        return std::make_unique<ProcSnapshot>(taskDir);
    }
}
