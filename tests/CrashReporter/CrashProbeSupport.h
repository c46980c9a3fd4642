/*
 * Starts the probe executable with its settings passed through environment variables, then turns
 * what it left on disk into values a test can compare. A Probe owns the temporary folder, so the
 * reports have to be read while it lives. The usual path is Run, then FilesWithExtension on the
 * report folder, ReadFile on a hit, and ParseCrashText and SectionValue for a crash text.
 * ScopedEnv changes the environment of the whole test process, so runs in parallel threads would
 * see each other's settings.
 */
#pragma once

// Runs the crash probe in a temporary folder and reads the crash files it leaves.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "Support/Subprocess.h"
#include "Support/TempDir.h"

namespace CrashTest
{
    namespace fs = boost::filesystem;

    // The version folder the probe's build information names.
    inline const char* const c_version = "1.2.3.4";

    // A file that cannot be opened reads as an empty string, the same as an empty file.
    inline std::string ReadFile(const fs::path& p)
    {
        std::ifstream in(p.string(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Sets an environment variable for the children started while it lives.
    class ScopedEnv
    {
    public:
        ScopedEnv(const char* name, const std::string& value) : m_name(name)
        {
            // The old value is copied before setenv, which may invalidate the pointer getenv gave.
            // m_had tells a variable that was unset from one that was set but empty.
            if (const char* old = std::getenv(name)) m_old = old, m_had = true;
            ::setenv(name, value.c_str(), 1);
        }
        ~ScopedEnv()
        {
            if (m_had) ::setenv(m_name, m_old.c_str(), 1);
            else ::unsetenv(m_name);
        }
        ScopedEnv(const ScopedEnv&) = delete;
        ScopedEnv& operator=(const ScopedEnv&) = delete;

    private:
        // Only the pointer is kept, so the name must outlive this object; a string literal does.
        const char* m_name;
        std::string m_old;
        bool m_had = false;
    };

    // The sanitizer must leave the fault signals to the process's own handler.
    inline const char* const c_asanOptions =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
        "detect_stack_use_after_return=0:allocator_may_return_null=1";

    struct Section
    {
        std::string name;
        std::string value;
    };

    // The sections of a crash text in file order (the byte-order mark dropped, each value
    // without the line ends that close it).
    inline std::vector<Section> ParseCrashText(std::string text)
    {
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        std::vector<Section> sections;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind("[cr-section-", 0) == 0 && line.back() == ']')
            {
                // The prefix has 12 characters and the closing bracket one more:
                // "[cr-section-text]" has 17, so substr(12, 4) gives "text".
                sections.push_back({line.substr(12, line.size() - 13), {}});
                continue;
            }
            // Lines ahead of the first header belong to no section and are dropped.
            if (!sections.empty()) sections.back().value += line + "\n";
        }
        for (Section& s : sections)
            while (!s.value.empty() && s.value.back() == '\n') s.value.pop_back();
        return sections;
    }

    // The first section of that name wins. A missing section and an empty one both give an empty
    // string.
    inline std::string SectionValue(const std::vector<Section>& sections, const std::string& name)
    {
        for (const Section& s : sections)
            if (s.name == name) return s.value;
        return {};
    }

    inline std::vector<fs::path> FilesWithExtension(const fs::path& dir, const std::string& ext)
    {
        std::vector<fs::path> files;
        boost::system::error_code ec;
        // With the error code, a missing folder gives an empty list instead of an exception. The
        // extension is compared with its dot, as in ".crash".
        for (fs::directory_iterator i(dir, ec), end; !ec && i != end; i.increment(ec))
            if (i->path().extension() == ext) files.push_back(i->path());
        std::sort(files.begin(), files.end());
        return files;
    }

    class Probe
    {
    public:
        fs::path ReportDir() const { return m_dir.Path() / c_version; }
        const fs::path& BaseDir() const { return m_dir.Path(); }

        TestSupport::ProcessResult Run(const std::vector<std::string>& entryArgs, const std::string& input = {},
                                       const std::string& headroomMb = {},
                                       int timeoutMs = TestSupport::c_processWaitMs) const
        {
            ScopedEnv dir("CRASH_PROBE_DIR", m_dir.Path().string());
            ScopedEnv asan("ASAN_OPTIONS", c_asanOptions);
            // Held by pointer so that the variable, set only on request, stays set until the child
            // has ended.
            std::unique_ptr<ScopedEnv> headroom;
            if (!headroomMb.empty()) headroom = std::make_unique<ScopedEnv>("CRASH_PROBE_AS_HEADROOM_MB", headroomMb);
            std::vector<std::string> args = {"/entry"};
            args.insert(args.end(), entryArgs.begin(), entryArgs.end());
            return TestSupport::RunProcess(CRASH_PROBE_PATH, args, input, {}, timeoutMs);
        }

    private:
        TestSupport::TempDir m_dir;
    };
}
