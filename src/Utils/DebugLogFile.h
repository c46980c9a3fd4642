#pragma once

#include <string>

#include <QString>

#include <boost/function.hpp>

namespace Utils
{
    // The process-wide early log: "debug_log_" + executable base name + ".txt" in the user's
    // temporary folder, until the log tree installs a redirect.
    //
    // The file is opened for append without following a symbolic link and only when it is
    // a regular file of this user with a single link. When the fixed name is taken by
    // something else (a link, another user's file), the log goes to a fresh file
    // "debug_log_<exe>-<random>.txt" in the same folder, created exclusively. When neither
    // can be opened, entries are dropped silently.
    class DebugLogFile
    {
    public:
        using Redirect = boost::function<void(const std::wstring&)>;

        // One line: [long-form local time ": "] text.
        static void Write(const std::wstring& text, bool withTime);
        // From now on every entry goes to fn instead of the file; fn must not be empty.
        static void SetRedirect(const Redirect& fn);

        // The path of the fixed name for an executable base name, in the temporary folder;
        // empty when there is no usable temporary folder.
        static QString DefaultPath(const QString& exeBaseName);
        // The path the file was opened at; empty before the first write or when it failed.
        static QString OpenedPath();
    };
}
