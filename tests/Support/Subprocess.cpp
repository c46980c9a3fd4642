#include "Support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <cstring>
#include <stdexcept>

namespace TestSupport
{
    ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::string& input, const std::string& argv0, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        const auto left = [&] {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            return static_cast<int>(std::max<long long>(0, ms));
        };
        int inPipe[2], outPipe[2], errPipe[2];
        if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");

        std::vector<std::string> argStore;
        argStore.push_back(argv0.empty() ? program : argv0);
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0)
        {
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(inPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        if (!input.empty() && write(inPipe[1], input.data(), input.size()) < 0) { /* the child may not read */ }
        close(inPipe[1]);

        ProcessResult res;
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        std::string* sinks[2] = {&res.out, &res.err};
        int open = 2;
        while (open > 0)
        {
            const int ready = poll(fds, 2, left());
            if (ready < 0)
            {
                if (errno == EINTR) continue;
                break;
            }
            if (ready == 0)
            {
                res.timedOut = true;
                break;
            }
            for (int i = 0; i < 2; ++i)
            {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0)
                {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                }
                else
                {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        for (auto& f : fds)
            if (f.fd >= 0) close(f.fd);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0)
        {
            if (res.timedOut || left() == 0)
            {
                res.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (res.timedOut) res.err += "\n[killed: still running after " + std::to_string(timeoutMs) + " ms]\n";
        if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
        {
            res.exitCode = 128 + WTERMSIG(status);
            res.coreDumped = WCOREDUMP(status) != 0;
        }
        return res;
    }
}
