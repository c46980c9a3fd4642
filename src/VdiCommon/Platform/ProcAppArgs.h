#pragma once

// A program path and its arguments as one command-line text, each part in double quotes.
// Children are started with the argument vector itself (no shell ever reads this text); the
// text is what launches show in logs, in the form that users of the plug-in know.

#include <string>
#include <vector>

namespace Win32
{
    class ProcAppArgs
    {
    public:
        // Quotes every argument, joins them with one blank and calls Make.
        ProcAppArgs(const std::wstring& app, const std::vector<std::wstring>& args);

        // Trims white space at both ends; a text of at least two characters that is already
        // enclosed in double quotes stays as it is, any other is enclosed in double quotes.
        // Nothing inside is escaped.
        static std::wstring QuoteArg(const std::wstring& arg);

        // appIn must not be empty ("!appIn.empty()"). The command line is the quoted path, one
        // blank and args (so it ends with the blank when args is empty).
        void Make(const std::wstring& appIn, const std::wstring& args);

        const std::wstring& App() const { return m_app; }
        const std::wstring& CommandLine() const { return m_commandLine; }

        // A writable copy of a command line, which must not be empty ("!m_s.empty()").
        class ArgsTempWrapper
        {
        public:
            explicit ArgsTempWrapper(const std::wstring& s);
            wchar_t* Data() { return m_s.data(); }
            const std::wstring& Text() const { return m_s; }

        private:
            std::wstring m_s;
        };

    private:
        std::wstring m_app;
        std::wstring m_commandLine;
    };
}
