/*
 * Looks up the user's data directory under different values of XDG_DATA_HOME and HOME. An absolute
 * XDG_DATA_HOME wins, then an absolute HOME with /.local/share added, then the home directory from
 * the password database. The variables belong to the whole process, so each case puts them back
 * before the next one starts.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/UserData.h"
#include "WinEmu/UserDataPath.h"

namespace
{
    // Sets or clears one variable for the scope, then puts the old value back.
    class EnvScope
    {
    public:
        EnvScope(const char* name, const std::optional<std::string>& value) : m_name(name)
        {
            // Copied into a string, because setenv and unsetenv may invalidate the pointer getenv
            // returned. If the variable was unset, m_old stays empty and the destructor unsets it
            // again.
            if (const char* old = std::getenv(name)) m_old = old;
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        ~EnvScope()
        {
            if (m_old) ::setenv(m_name, m_old->c_str(), 1);
            else ::unsetenv(m_name);
        }

    private:
        // Only the pointer is kept, so the name must outlive the scope; string literals do.
        const char* m_name;
        std::optional<std::string> m_old;
    };
}

TEST(UserData, HomeFollowsTheXdgRules)
{
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string account = std::string(pw->pw_dir) + "/.local/share";
    struct Case
    {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/x/data", "/h", "/x/data"},
        // Relative values are ignored, as the XDG rules ask.
        {"rel/data", "/h", "/h/.local/share"},
        {std::nullopt, "/h", "/h/.local/share"},
        {"", "/h", "/h/.local/share"},
        {std::nullopt, "rel", account},
        {std::nullopt, std::nullopt, account},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        EnvScope xdg("XDG_DATA_HOME", c.xdg);
        EnvScope home("HOME", c.home);
        EXPECT_EQ(Platform::UserDataHome(), c.expected);
        if (::geteuid() != 0)
        {
            // Widens byte by byte, which gives the right text only while the expected path is
            // plain ASCII.
            EXPECT_EQ(Platform::GetUserDataPath(), std::wstring(c.expected.begin(), c.expected.end()));
        }
    }
}
