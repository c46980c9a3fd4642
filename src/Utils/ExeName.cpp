/*
 * Splits the process's command line at a marker argument and works out the full path of the
 * running executable. Init builds the single ExeName, which keeps two splitters, one for the whole
 * command line and one for the marker cut, and holds plain pointers into their arrays. Init has to
 * run before Instance, and both assert that order.
 */
#include "Utils/ExeName.h"

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Platform/ModulePath.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace Utils
{
    namespace
    {
        ExeName* g_pExeName = nullptr;

        std::wstring ResolveExePath(const char* arg0)
        {
            fs::path given(LocaleStringToUnicode(arg0));
            // A relative name is not accepted even if it exists, because it depends on the current
            // directory; the module path is asked instead.
            if (given.has_root_directory() && PathExists(given)) return given.wstring();

            fs::path res(Platform::GetModulePath());
            if (res.empty())
            {
                fs::path trimmed(Trim(arg0));
                boost::system::error_code ec;
                // A failure here leaves res empty, which fails the existence test below and leads
                // to the last fallback.
                res = fs::weakly_canonical(fs::absolute(trimmed), ec);
            }
            if (!PathExists(res))
            {
                fs::path fromCmdLine(Platform::GetCommandLineArg0());
                if (!PathExists(fromCmdLine))
                    ESS_HALT(fmt::format("ExeName, patched path doesn't exist path: {}, arg: {}", res.string(), arg0));
                res = fromCmdLine;
            }
            return res.wstring();
        }
    }

    // With the marker "--", {app, a, --, b} gives left {app, a} and right {app, b}. Without a
    // marker the right side holds just the program path.
    CmdLineSplitter::CmdLineSplitter(int argc, const char* const* argv, std::string marker)
    {
        ESS_ASSERT(argc >= 1);
        m_left.emplace_back(argv[0]);
        m_right.emplace_back(argv[0]);
        bool leftSide = true;
        for (int i = 1; i < argc; ++i)
        {
            if (marker == argv[i])
            {
                ESS_ASSERT(leftSide);
                leftSide = false;
                continue;
            }
            (leftSide ? m_left : m_right).emplace_back(argv[i]);
        }
        // Pointers are taken once both vectors are complete, since growth could move the strings.
        // The closing null follows argv convention and is not counted.
        for (auto& s : m_left) m_leftArgs.push_back(s.data());
        m_leftArgs.push_back(nullptr);
        for (auto& s : m_right) m_rightArgs.push_back(s.data());
        m_rightArgs.push_back(nullptr);
    }

    ExeName::ExeName(int argc, const char* const* argv, const std::string& openMarker, const std::string& closeMarker)
        : m_rawSplitter(argc, argv, "NeverFindThisString...")
    {
        ESS_ASSERT(argc >= 1);
        m_rawCount = m_rawSplitter.LeftCount();
        m_rawArgs = m_rawSplitter.LeftArgs();

        bool closeFound = false;
        for (int i = 0; i < argc; ++i)
            if (closeMarker == argv[i]) closeFound = true;

        // The close marker wins: "app x CLOSE y" gives main {app, y} and split {app, x}. Otherwise
        // "app y OPEN x" gives the same two parts.
        if (closeFound)
        {
            m_splitter = std::make_unique<CmdLineSplitter>(argc, argv, closeMarker);
            m_mainCount = m_splitter->RightCount();
            m_mainArgs = m_splitter->RightArgs();
            m_splitCount = m_splitter->LeftCount();
            m_splitArgs = m_splitter->LeftArgs();
        }
        else
        {
            m_splitter = std::make_unique<CmdLineSplitter>(argc, argv, openMarker);
            m_mainCount = m_splitter->LeftCount();
            m_mainArgs = m_splitter->LeftArgs();
            m_splitCount = m_splitter->RightCount();
            m_splitArgs = m_splitter->RightArgs();
        }

        m_exeName = ResolveExePath(argv[0]);
        m_exeNameRaw = UnicodeToLocaleString(m_exeName);
        ESS_ASSERT(!m_exeName.empty() && !m_exeNameRaw.empty());
    }

    void ExeName::Init(int argc, const char* const* argv, const std::string& openMarker,
                       const std::string& closeMarker)
    {
        ESS_ASSERT(g_pExeName == 0);
        // Never deleted, so the argument arrays handed out stay valid until the process ends.
        g_pExeName = new ExeName(argc, argv, openMarker, closeMarker);
    }

    const ExeName& ExeName::Instance()
    {
        ESS_ASSERT(g_pExeName != 0);
        return *g_pExeName;
    }

    std::wstring ExeName::ToString() const
    {
        auto line = [](const wchar_t* label, int count, char** args) {
            std::wstring s = label;
            s += L"[" + std::to_wstring(count) + L"]: ";
            for (int i = 0; i < count; ++i) s += LocaleStringToUnicode(args[i]) + L" ";
            return s + L"\n";
        };
        return line(L"    main", m_mainCount, m_mainArgs) + line(L"splitted", m_splitCount, m_splitArgs) +
               L"Binary: " + m_exeName + L"\n";
    }
}
