#pragma once

// The user's data folder, worked out in one place for every module that keeps files there
// (Platform::GetUserDataPath, in WinEmu/UserDataPath.h, builds on it).

#include <string>

namespace Platform
{
    // $XDG_DATA_HOME when it is an absolute path, otherwise .local/share under the home folder
    // ($HOME when absolute, else the account's entry); in the file system's bytes. Empty when
    // no home folder is known. Nothing is created.
    std::string UserDataHome();
}
