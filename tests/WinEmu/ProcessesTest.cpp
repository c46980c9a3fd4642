/*
 * Checks process listing, process tokens, key polling and the message box against the running
 * system and fake trees. A Snapshot reads /proc, or another root, into a list that
 * FindParentProcessId then searches. A ProcessToken is opened for a process id and answers with
 * user and group data, compared here with the POSIX calls for the same process. Failures are
 * expected as exceptions, and the message box runs in a child process because its output goes to
 * stderr.
 */
#include <algorithm>
#include <vector>
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/Console.h"
#include "WinEmu/Processes.h"
#include "Support/TempDir.h"
#include "Utils/DebugLogFile.h"
#include "Utils/StringUtils.h"

namespace
{
    using namespace Win32;

    TEST(ProcessesTest, SnapshotFindsThisProcessAndItsParent)
    {
        ToolHelp::Snapshot snap(c_th32csSnapProcess | c_th32csSnapThread, 0);
        const ProcessList& list = snap.Processes();
        EXPECT_EQ(&list, &snap.Processes());   // read once, kept

        const auto self = static_cast<std::uint32_t>(::getpid());
        const auto parent = static_cast<std::uint32_t>(::getppid());
        const ProcessEntry* me = nullptr;
        bool parentListed = false;
        for (const ProcessEntry& e : list)
        {
            if (e.processId == self) me = &e;
            if (e.processId == parent) parentListed = true;
        }
        // Stops the test here if the process is not listed, since the lines below use the pointer.
        ASSERT_NE(nullptr, me);
        EXPECT_EQ(parent, me->parentProcessId);
        EXPECT_GE(me->threadCount, 1u);
        EXPECT_FALSE(me->exeFile.empty());
        // getppid gives 0 when the parent lies outside the PID namespace, as in a container, and
        // then there is no entry to find.
        EXPECT_TRUE(parentListed || parent == 0);
        EXPECT_EQ(parent, FindParentProcessId(snap, self));
    }

    TEST(ProcessesTest, FakeProcTreeAndOddNames)
    {
        TestSupport::TempDir root;
        auto add = [&root](const char* pid, const std::string& stat) {
            boost::filesystem::create_directories(root.Path() / pid);
            std::ofstream((root.Path() / pid / "stat").string()) << stat;
        };
        // Follows the parent id, which is field 4. The fifteen zeros are fields 5 to 19.
        const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 7 0 0\n";   // 20th field: 7 threads
        add("42", "42 (a (b) c) S 17" + tail);
        add("7", "7 (init) S 0" + tail);
        add("9", "9 (broken");                       // unreadable entries drop out
        // A folder whose name is not a number is no process, just like /proc/self.
        boost::filesystem::create_directories(root.Path() / "self");

        ToolHelp::Snapshot snap(c_th32csSnapProcess, 0, root.Path().string());
        const ProcessList& list = snap.Processes();
        ASSERT_EQ(2u, list.size());
        // The list is in numeric order although 42 was added first. Ordered as text, "42" would
        // come before "7".
        EXPECT_EQ(7u, list[0].processId);
        EXPECT_EQ(42u, list[1].processId);
        EXPECT_EQ(L"a (b) c", list[1].exeFile);
        EXPECT_EQ(17u, list[1].parentProcessId);
        EXPECT_EQ(7u, list[1].threadCount);
        // An unknown process gives 0, the same value as a process without a parent, such as 7 in
        // this tree.
        EXPECT_EQ(0u, FindParentProcessId(snap, 1234));
    }

    TEST(ProcessesTest, MissingProcRaises)
    {
        // The constructor itself raises; no call of Processes is needed.
        EXPECT_THROW(ToolHelp::Snapshot(c_th32csSnapProcess, 0, "/no/such/proc"), ToolHelpException);
    }

    // The token describes the effective user. User id 0 is mapped to LocalSystem with the SID
    // S-1-5-18, and other users get S-1-22-1- followed by their id, so 1000 gives S-1-22-1-1000.
    // The expectations branch on uid because the tests may run as root or not.
    TEST(ProcessesTest, TokenUserOfThisProcess)
    {
        ProcessToken token(static_cast<std::uint32_t>(::getpid()), 11);
        const TokenUser u = token.GetUser();
        const uid_t uid = ::geteuid();
        const passwd* pw = ::getpwuid(uid);
        ASSERT_NE(nullptr, pw);
        EXPECT_EQ(Utils::LocaleStringToUnicode(pw->pw_name), u.accountName);
        EXPECT_EQ(ProcessToken::SidTextOfUid(uid), u.sidText);
        EXPECT_STREQ(uid == 0 ? "LocalSystem" : "None", ToString(u.specialSid));
        EXPECT_EQ(uid == 0, Platform::IsLocalSystemOrInWindows(L"/usr"));
        EXPECT_NE(std::wstring::npos, u.logonSession.find(L'-'));

        EXPECT_EQ(L"S-1-5-18", ProcessToken::SidTextOfUid(0));
        EXPECT_EQ(L"S-1-22-1-1000", ProcessToken::SidTextOfUid(1000));
        EXPECT_EQ(static_cast<int>(SpecialSid::LocalSystem), 1);
    }

    TEST(ProcessesTest, TokenOfMissingProcessRaises)
    {
        // The id is far above the largest process id Linux hands out, so it can't belong to a
        // running process.
        EXPECT_THROW(ProcessToken(0x7FFFFFF0u, 11), ESS::Exception);
    }

    TEST(ProcessesTest, TokenInformationOfOwnProcess)
    {
        ProcessToken token(static_cast<std::uint32_t>(::getpid()), 11);

        const auto user = token.GetInformation(TokenInformationClass::User);
        ASSERT_EQ(sizeof(std::uint32_t), user->Size());
        EXPECT_EQ(static_cast<std::uint32_t>(::geteuid()), *user->As<std::uint32_t>());

        // A call with size 0 only returns the number of groups, which sizes the buffer for the
        // second call.
        std::vector<gid_t> expected(static_cast<std::size_t>(::getgroups(0, nullptr)));
        ASSERT_EQ(static_cast<int>(expected.size()), ::getgroups(static_cast<int>(expected.size()), expected.data()));
        const auto groups = token.GetInformation(TokenInformationClass::Groups);
        // The block is a count followed by that many ids, each 32 bits wide: three groups take (3
        // + 1) * 4 = 16 bytes.
        ASSERT_EQ((expected.size() + 1) * sizeof(std::uint32_t), groups->Size());
        const std::uint32_t* words = groups->As<std::uint32_t>();
        EXPECT_EQ(expected.size(), words[0]);
        std::vector<std::uint32_t> got(words + 1, words + 1 + words[0]);
        std::vector<std::uint32_t> want(expected.begin(), expected.end());
        // Only the set of groups matters, so both sides are sorted before they are compared.
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, got);

        try
        {
            // A class the token doesn't know fails at the size query, which is why the message
            // speaks of the size. Only its start is compared, as the rest is the text of the
            // system error.
            token.GetInformation(static_cast<TokenInformationClass>(13));
            ADD_FAILURE() << "an unknown class must raise";
        }
        catch (const ESS::Exception& e)
        {
            EXPECT_THAT(Utils::UnicodeToUtf8(e.Message()),
                        testing::StartsWith("Win LastError for 'Can't get size for GetTokenInformation()': "));
        }
    }

    TEST(ProcessesTest, PollKeyNeverBlocks)
    {
        // The test's standard input may be anything; with no key waiting the answer is -1 at
        // once, and a key or the end of input never makes it wait.
        const std::int32_t k = Platform::PollKey();
        // The result is either -1 or one byte, 0 to 255.
        EXPECT_GE(k, -1);
        EXPECT_LE(k, 255);
    }

    TEST(ProcessesDeathTest, MessageBoxGoesToStderrAndDebugLog)
    {
        // Runs in the child process of the death test, so the redirect doesn't reach the other
        // tests. The captured log is printed to stderr because that is the stream EXPECT_EXIT
        // matches. _Exit ends the process before the string goes out of scope, so the redirect
        // never holds a dangling reference, and exit code 0 stands for button 1.
        auto body = [] {
            std::wstring logged;
            Utils::DebugLogFile::SetRedirect([&logged](const std::wstring& t) { logged += t; });
            const std::int32_t button = Platform::ShowMessageBox("log file cannot be written", "Sonorel");
            std::fprintf(stderr, "log=[%s]", Utils::UnicodeToUtf8(logged).c_str());
            std::_Exit(button == 1 ? 0 : 1);
        };
        EXPECT_EXIT(body(), testing::ExitedWithCode(0),
                    testing::AllOf(testing::HasSubstr("Sonorel: log file cannot be written\n"),
                                   testing::ContainsRegex("log=\\[.*Sonorel: log file cannot be written.*\\]")));
    }
}
