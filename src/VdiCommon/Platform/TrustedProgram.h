#pragma once

// Whether a program may be started on behalf of this process. Linux layer: the path is
// resolved (every symbolic link followed), then the program file and every folder above it
// are examined as they are, without following links again.

#include <string>

namespace Platform
{
    struct ProgramTrust
    {
        std::string path;       // the program with its links resolved: what is to be run
        std::string problem;    // empty when it may be run
    };

    // The program must be a regular file; it and each folder up to the root must belong to
    // this process's user or to root and be writable by nobody else, or another user could
    // put a program of their own in its place. A folder with the sticky bit may be writable
    // by others: they cannot replace what is not theirs in it.
    ProgramTrust CheckProgramTrust(const std::string& program);
}
