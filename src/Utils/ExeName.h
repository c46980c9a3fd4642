#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Utils
{
    // Cuts a command line in two at a marker argument; each side keeps the program path first.
    class CmdLineSplitter
    {
    public:
        CmdLineSplitter(int argc, const char* const* argv, std::string marker);
        CmdLineSplitter(const CmdLineSplitter&) = delete;
        CmdLineSplitter& operator=(const CmdLineSplitter&) = delete;

        int LeftCount() const { return static_cast<int>(m_left.size()); }
        char** LeftArgs() { return m_leftArgs.data(); }
        int RightCount() const { return static_cast<int>(m_right.size()); }
        char** RightArgs() { return m_rightArgs.data(); }

    private:
        std::vector<std::string> m_left;
        std::vector<std::string> m_right;
        std::vector<char*> m_leftArgs;
        std::vector<char*> m_rightArgs;
    };

    // How the program was started: its full path and its command line, cut into a main and
    // a split part by the markers. Built once at start-up, read-only afterwards.
    class ExeName
    {
    public:
        static void Init(int argc, const char* const* argv, const std::string& openMarker,
                         const std::string& closeMarker);
        static const ExeName& Instance();

        int MainCount() const { return m_mainCount; }
        char** MainArgs() const { return m_mainArgs; }
        int SplitCount() const { return m_splitCount; }
        char** SplitArgs() const { return m_splitArgs; }
        int RawCount() const { return m_rawCount; }
        char** RawArgs() const { return m_rawArgs; }
        const std::wstring& Path() const { return m_exeName; }
        const std::string& PathRaw() const { return m_exeNameRaw; }

        std::wstring ToString() const;

    private:
        ExeName(int argc, const char* const* argv, const std::string& openMarker, const std::string& closeMarker);

        int m_mainCount = 0;
        char** m_mainArgs = nullptr;
        int m_splitCount = 0;
        char** m_splitArgs = nullptr;
        int m_rawCount = 0;
        char** m_rawArgs = nullptr;
        CmdLineSplitter m_rawSplitter;
        std::unique_ptr<CmdLineSplitter> m_splitter;
        std::wstring m_exeName;
        std::string m_exeNameRaw;
    };
}
