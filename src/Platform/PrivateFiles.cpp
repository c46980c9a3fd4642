#include "Platform/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Platform
{
    namespace
    {
        std::vector<std::string> Components(const std::string& path)
        {
            std::vector<std::string> out;
            std::size_t pos = 0;
            while (pos <= path.size())
            {
                std::size_t end = path.find('/', pos);
                if (end == std::string::npos) end = path.size();
                std::string part = path.substr(pos, end - pos);
                if (!part.empty() && part != ".") out.push_back(std::move(part));
                pos = end + 1;
            }
            return out;
        }

        int Fail(int error, std::string* reason, const std::string& text)
        {
            if (reason != nullptr) *reason = text;
            return error;
        }

        // The call's errno, read before anything else can change it.
        int FailErrno(std::string* reason, const std::string& text)
        {
            const int error = errno;
            return Fail(error, reason, text + ": " + std::strerror(error));
        }

        std::string Octal(mode_t mode)
        {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
            return buf;
        }

        std::string Join(const std::string& folder, const std::string& name)
        {
            if (folder.empty()) return name;
            return folder.back() == '/' ? folder + name : folder + "/" + name;
        }
    }

    int MakePrivateFolder(const std::string& base, const std::string& sub, std::string* reason)
    {
        if (base.empty()) return Fail(EINVAL, reason, "no folder given");
        const std::vector<std::string> subParts = Components(sub);
        for (const std::string& name : subParts)
            if (name == "..") return Fail(EINVAL, reason, "\"..\" in " + sub);

        // The base: created where missing, otherwise the caller's (or the system's) choice.
        std::string cur = base[0] == '/' ? "/" : "";
        for (const std::string& name : Components(base))
        {
            cur = Join(cur, name);
            if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
                return FailErrno(reason, "can't make " + cur);
        }
        struct stat st{};
        if (::stat(cur.c_str(), &st) != 0) return FailErrno(reason, cur);
        if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, reason, cur + " is not a folder");
        // Where anybody may make entries, only the sticky bit keeps ours from being replaced.
        if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
            return Fail(EPERM, reason, cur + " can be written by anybody (mode " + Octal(st.st_mode) + ")");

        // Ours: made private here, or one made before that nobody else can change.
        const uid_t me = ::geteuid();
        for (const std::string& name : subParts)
        {
            cur = Join(cur, name);
            if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
                return FailErrno(reason, "can't make " + cur);
            if (::lstat(cur.c_str(), &st) != 0) return FailErrno(reason, cur);
            if (S_ISLNK(st.st_mode)) return Fail(EPERM, reason, cur + " is a link");
            if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, reason, cur + " is not a folder");
            if (st.st_uid != me)
                return Fail(EPERM, reason, cur + " belongs to user " + std::to_string(st.st_uid));
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return Fail(EPERM, reason, cur + " can be written by others (mode " + Octal(st.st_mode) + ")");
        }
        return 0;
    }

    int OpenFileForWrite(const std::string& path, const FileWriteOptions& opt, bool& createdNew)
    {
        createdNew = false;
        const int base = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (opt.append ? O_APPEND : 0);
        int fd = -1;
        // A few rounds for a file that disappears between the two opens.
        for (int attempt = 0; attempt < 3 && fd < 0; ++attempt)
        {
            fd = ::open(path.c_str(), base | O_CREAT | O_EXCL, 0600);
            if (fd >= 0)
            {
                createdNew = true;
                break;
            }
            if (errno != EEXIST || opt.createOnly) return -1;
            fd = ::open(path.c_str(), base);
            if (fd < 0 && errno != ENOENT) return -1;
        }
        if (fd < 0) return -1;

        struct stat st{};
        bool ok = ::fstat(fd, &st) == 0;
        int error = ok ? EINVAL : errno;
        ok = ok && S_ISREG(st.st_mode);
        if (ok && opt.ownedOnly && !createdNew)
        {
            ok = st.st_uid == ::geteuid() && st.st_nlink == 1;
            if (!ok) error = EPERM;
            if (ok && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) ok = false, error = errno;
        }
        // Truncated only after the checks, so a refused file is left as it was.
        if (ok && !opt.append && !createdNew && ::ftruncate(fd, 0) != 0) ok = false, error = errno;
        if (ok)
        {
            const int fl = ::fcntl(fd, F_GETFL);
            ok = fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
            if (!ok) error = errno;
        }
        if (!ok)
        {
            ::close(fd);
            if (createdNew) ::unlink(path.c_str());
            createdNew = false;
            errno = error;
            return -1;
        }
        return fd;
    }

    int OpenPrivateFile(const std::string& path, bool append)
    {
        FileWriteOptions opt;
        opt.append = append;
        opt.ownedOnly = true;
        bool createdNew = false;
        return OpenFileForWrite(path, opt, createdNew);
    }
}
