/*
 * Resolves the program's path, then checks the file and each folder on the way up to the root,
 * ending at the first entry with a problem. The result is a text that names this entry and the
 * reason, or an empty one once the root has passed.
 */
#include "VdiCommon/Platform/TrustedProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Platform
{
    namespace
    {
        std::string Quoted(const std::string& path) { return "'" + path + "'"; }

        // Empty when the entry is as it must be.
        std::string EntryProblem(const std::string& path, bool isProgram, uid_t self)
        {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) return Quoted(path) + " cannot be examined: " + std::strerror(errno);
            // After the resolution a link here means the path changed meanwhile.
            if (isProgram && !S_ISREG(st.st_mode)) return Quoted(path) + " is not a regular file";
            if (!isProgram && !S_ISDIR(st.st_mode)) return Quoted(path) + " is not a folder";
            if (st.st_uid != self && st.st_uid != 0)
                return Quoted(path) + " belongs to user " + std::to_string(st.st_uid);
            // A folder of mode 0775 is refused for its group write bit, while one of 1777 passes
            // through its sticky bit. The program file gets no such exception.
            const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            const bool sticky = !isProgram && (st.st_mode & S_ISVTX) != 0;
            if (othersWrite && !sticky)
            {
                char mode[8];
                std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
                return Quoted(path) + " is writable by others (mode " + mode + ")";
            }
            return {};
        }
    }

    ProgramTrust CheckProgramTrust(const std::string& program)
    {
        ProgramTrust res;
        char* resolved = ::realpath(program.c_str(), nullptr);
        if (resolved == nullptr)
        {
            res.problem = Quoted(program) + " cannot be resolved: " + std::strerror(errno);
            return res;
        }
        // The path stays filled in even when a later check fails, so callers must look at problem
        // first.
        res.path = resolved;
        std::free(resolved);

        const uid_t self = ::geteuid();
        std::string entry = res.path;
        // For /opt/app/run the entries are the file itself, /opt/app, /opt and /; only the first
        // is checked as a program.
        for (bool isProgram = true;; isProgram = false)
        {
            res.problem = EntryProblem(entry, isProgram, self);
            if (!res.problem.empty() || entry == "/") return res;
            const std::size_t slash = entry.rfind('/');
            // In "/opt" the slash is at 0, and cutting there would leave an empty text instead of
            // the root.
            entry = slash == 0 ? std::string("/") : entry.substr(0, slash);
        }
    }
}
