#include "PulseDaemon.h"

#include "Subprocess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport
{
    namespace
    {
        const char* const c_unset = "\x01";
        const char* const c_daemon = "/usr/bin/pulseaudio";
    }

    PulseDaemon::PulseDaemon(const std::vector<std::string>& extraScript)
    {
        if (::geteuid() != 0)
        {
            m_skipReason = "the private PulseAudio daemon is started as root only";
            return;
        }
        if (::access(c_daemon, X_OK) != 0)
        {
            m_skipReason = "no PulseAudio daemon at /usr/bin/pulseaudio (Debian package pulseaudio)";
            return;
        }
        m_dir = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("sonorel-pulse-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(m_dir);
        const std::string dir = m_dir.string();
        {
            std::ofstream pa(dir + "/default.pa");
            pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << dir << "/native\n"
               << "load-module module-null-sink sink_name=spk sink_properties=device.description=NullSpeaker\n"
               << "load-module module-null-source source_name=mic max_latency_msec=20 description=NullMic\n"
               << "set-default-sink spk\n"
               << "set-default-source mic\n";
            for (const auto& line : extraScript)
                pa << line << "\n";
            std::ofstream alsa(dir + "/asound.conf");
            alsa << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        }

        // The daemon gets its own HOME and runtime folder so it never meets the machine's own.
        const std::string home = "HOME=" + dir, runtime = "XDG_RUNTIME_DIR=" + dir,
                          config = "XDG_CONFIG_HOME=" + dir, path = "PATH=/usr/bin:/bin";
        std::vector<std::string> args = {c_daemon, "-n", "--daemonize=no", "--system=false",
            "--exit-idle-time=-1", "--use-pid-file=false", "--log-target=file:" + dir + "/daemon.log",
            "-F", dir + "/default.pa"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string envs[] = {home, runtime, config, path};
        char* envp[] = {envs[0].data(), envs[1].data(), envs[2].data(), envs[3].data(), nullptr};

        // The daemon ends with the program that started it, also one killed by a time-out or
        // a sanitizer before its destructor ran: the kernel sends it SIGTERM when the starting
        // thread (the test's main thread) is gone. Only system calls between fork and exec.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0)
            {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execve(c_daemon, argv.data(), envp);
            ::_exit(127);
        }
        if (pid < 0)
        {
            m_skipReason = "cannot start the PulseAudio daemon";
            return;
        }
        m_pid = pid;

        // Ready when its socket answers; bounded to 10 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                m_pid = -1;
                m_skipReason = "the PulseAudio daemon ended at start (see its log)";
                return;
            }
            struct stat st{};
            if (::stat((dir + "/native").c_str(), &st) == 0 && !Pactl({"info"}).empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        m_skipReason = "the PulseAudio daemon did not answer within 10 s";
    }

    PulseDaemon::~PulseDaemon()
    {
        RestoreEnvironment();
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGTERM);
            // Bounded: a daemon that does not end within 5 s is killed.
            for (int i = 0; i < 500; ++i)
            {
                if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                {
                    m_pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (m_pid > 0)
            {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
            }
        }
        if (!m_dir.empty())
        {
            boost::system::error_code ec;
            boost::filesystem::remove_all(m_dir, ec);
        }
    }

    std::string PulseDaemon::Server() const
    {
        return "unix:" + m_dir.string() + "/native";
    }

    void PulseDaemon::ExportEnvironment()
    {
        if (m_exported)
            return;
        const std::pair<std::string, std::string> vars[] = {
            {"PULSE_SERVER", Server()},
            {"ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf:" + m_dir.string() + "/asound.conf"}};
        for (const auto& [name, value] : vars)
        {
            const char* old = std::getenv(name.c_str());
            m_savedEnv.emplace_back(name, old ? old : c_unset);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        m_exported = true;
    }

    void PulseDaemon::RestoreEnvironment()
    {
        if (!m_exported)
            return;
        for (const auto& [name, value] : m_savedEnv)
        {
            if (value == c_unset)
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        m_savedEnv.clear();
        m_exported = false;
    }

    std::string PulseDaemon::Pactl(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all = {"-s", Server()};
        all.insert(all.end(), args.begin(), args.end());
        ProcessResult r = RunProcess("/usr/bin/pactl", all);
        return r.exitCode == 0 ? r.out : std::string();
    }
}
