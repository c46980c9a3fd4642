#pragma once

// The built engine program run as the plug-in runs it, from a folder of its own (with its own
// config.ini) and with its own data folder, against a controller the test plays.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "Support/PlaceFile.h"
#include "Support/TempDir.h"

namespace EngineTest
{
    class EngineProcess
    {
    public:
        // config: the text of the engine's config.ini.
        explicit EngineProcess(const std::string& config)
        {
            namespace fs = boost::filesystem;
            m_bin = m_dir.Path() / "Sonorel";
            TestSupport::PlaceFile(SONOREL_BIN, m_bin);
            std::ofstream(m_dir.Path() / "config.ini", std::ios::binary) << config;
            fs::create_directories(m_dir.Path() / "home");
            fs::create_directories(m_dir.Path() / "home" / "tmp");
        }
        ~EngineProcess() { Kill(); }

        const boost::filesystem::path& Folder() const { return m_dir.Path(); }

        void Start(const std::vector<std::string>& args)
        {
            std::vector<std::string> argv = {m_bin.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> av;
            for (auto& a : argv) av.push_back(a.data());
            av.push_back(nullptr);
            const std::string home = (m_dir.Path() / "home").string();
            std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                            "XDG_CONFIG_HOME=" + home + "/config", "PATH=/usr/bin:/bin",
                                            // Run as root, the engine keeps its data in the temporary
                                            // folder: one of its own, so no run sees another's files.
                                            "TMPDIR=" + home + "/tmp"};
            for (const char* keep :
                 {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PULSE_SERVER", "ALSA_CONFIG_PATH"})
                if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
            std::vector<char*> ev;
            for (auto& e : env) ev.push_back(e.data());
            ev.push_back(nullptr);
            m_out = (m_dir.Path() / "stdout.txt").string();
            posix_spawn_file_actions_t fa;
            ::posix_spawn_file_actions_init(&fa);
            ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_addopen(&fa, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
            // Nothing of the test's own descriptors (a sleeper's pipe, the controller's
            // sockets) may stay open in the engine.
            ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
            ::posix_spawn(&m_pid, m_bin.c_str(), &fa, nullptr, av.data(), ev.data());
            ::posix_spawn_file_actions_destroy(&fa);
        }

        // The exit code, or -1 when it did not end within the bound (it is then killed).
        int WaitExit(int boundMs)
        {
            if (m_pid <= 0 && m_exitCode) return *m_exitCode;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
            while (m_pid > 0)
            {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                {
                    m_pid = -1;
                    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                if (std::chrono::steady_clock::now() > deadline)
                {
                    Kill();
                    return -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return -1;
        }

        // An engine found ended is reaped here: its exit code is kept for WaitExit.
        bool Running()
        {
            if (m_pid <= 0) return false;
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
            m_pid = -1;
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }

        std::string Output() const
        {
            std::ifstream f(m_out);
            return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }

        void Kill()
        {
            if (m_pid > 0)
            {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
        }

    private:
        TestSupport::TempDir m_dir{boost::filesystem::path(SONOREL_BIN).parent_path()};
        boost::filesystem::path m_bin;
        std::string m_out;
        pid_t m_pid = -1;
        std::optional<int> m_exitCode;
    };
}
