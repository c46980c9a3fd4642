/*
 * Finds the per-user data folder from the environment, falling back to the account database, and
 * accepts absolute paths only.
 */
#include "Platform/UserData.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Platform
{
    std::string UserDataHome()
    {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        if (xdg != nullptr && xdg[0] == '/') return xdg;

        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/')
        {
            // A relative HOME counts as unset; the effective user's entry is asked instead.
            const passwd* pw = ::getpwuid(::geteuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') return std::string();
        return std::string(home) + "/.local/share";
    }
}
