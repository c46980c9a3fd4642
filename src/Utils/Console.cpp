/*
 * Attaches the standard streams to a terminal or detaches them, reads single keys without waiting,
 * and prints message text instead of showing a box. EnsureConsole and ReleaseConsole share one
 * lazily built state whose mutex covers both the flag and the switching of the streams. The flag
 * starts from what the streams are at first use and afterwards follows only these two calls.
 * PollKey and ShowMessageBox work without that state or its lock.
 */
#include "Utils/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "Utils/DebugLogFile.h"
#include "Utils/StringUtils.h"

namespace Platform
{
    namespace
    {
        struct ConsoleState
        {
            std::mutex mutex;
            bool hasConsole = false;

            ConsoleState()
            {
                hasConsole = ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1 ||
                             ::isatty(STDERR_FILENO) == 1;
            }
        };

        ConsoleState& State()
        {
            static ConsoleState s;
            return s;
        }

        // Points the three standard streams at fd and makes the C streams unbuffered.
        void RedirectStandardStreams(int fd)
        {
            // Buffered text is flushed first so that it reaches the old target; after dup2 it
            // would come out on the new one.
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(fd, STDIN_FILENO);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            std::setvbuf(stdout, nullptr, _IONBF, 0);
            std::setvbuf(stderr, nullptr, _IONBF, 0);
            std::ios::sync_with_stdio(true);
        }

        // The terminal that the parent process writes to, opened for reading and writing.
        int OpenParentTerminal()
        {
            const std::uint32_t parent = static_cast<std::uint32_t>(::getppid());
            if (parent == 0) return -1;
            // Output is tried first, then error, then input, since a parent may have redirected
            // some of them and still hold a terminal on another.
            for (int stream : {1, 2, 0})
            {
                char target[256] = {};
                const std::string link = "/proc/" + std::to_string(parent) + "/fd/" + std::to_string(stream);
                // readlink writes no terminating zero, so the length comes from n; at most 255
                // bytes are taken.
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                if (n <= 0) continue;
                const std::string path(target, static_cast<std::size_t>(n));
                // Only a terminal device; never a file or pipe the parent happens to use.
                if (path.rfind("/dev/pts/", 0) != 0 && path.rfind("/dev/tty", 0) != 0) continue;
                // O_NOCTTY keeps this open from making the device our controlling terminal.
                // O_CLOEXEC covers only this descriptor: the copies made by dup2 stay open across
                // exec.
                const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (fd == -1) continue;
                if (::isatty(fd) == 1) return fd;
                ::close(fd);
            }
            return -1;
        }
    }

    void EnsureConsole()
    {
        ConsoleState& s = State();
        std::lock_guard lock(s.mutex);
        if (s.hasConsole) return;
        int fd = -1;
        try
        {
            fd = OpenParentTerminal();
        }
        catch (const std::exception&)
        {
            // No process list: no parent to attach to.
        }
        if (fd == -1) return;
        RedirectStandardStreams(fd);
        ::close(fd);
        s.hasConsole = true;
    }

    void ReleaseConsole()
    {
        ConsoleState& s = State();
        std::lock_guard lock(s.mutex);
        if (!s.hasConsole) return;
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd != -1)
        {
            RedirectStandardStreams(fd);
            ::close(fd);
        }
        s.hasConsole = false;
    }

    bool HasConsole()
    {
        ConsoleState& s = State();
        std::lock_guard lock(s.mutex);
        return s.hasConsole;
    }

    std::int32_t PollKey()
    {
        const bool tty = ::isatty(STDIN_FILENO) == 1;
        termios saved{};
        if (tty)
        {
            // A key counts as soon as it is pressed, without echo, as on a console.
            if (::tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
            termios raw = saved;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        std::int32_t key = -1;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0)
        {
            unsigned char c = 0;
            // The unsigned byte keeps 0xFF as 255, apart from the -1 for no key. End of input
            // reads 0 bytes and also leaves -1. A key that sends several bytes is returned one
            // byte per call.
            if (::read(STDIN_FILENO, &c, 1) == 1) key = c;
        }
        // Line editing and echo are put back before returning, so other readers of the terminal
        // find its former mode.
        if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        return key;
    }

    std::int32_t ShowMessageBox(const std::string& text, const std::string& caption)
    {
        // A box that waits for a user would stop every thread that logs behind this one.
        const std::string line = caption + ": " + text;
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        Utils::DebugLogFile::Write(Utils::LocaleStringToUnicode(line), true);
        return 1;
    }
}
