#pragma once

// Switches the log from its start-up configuration (memory store and a plain temporary file)
// to the outputs that the settings ask for, replays what was logged so far into them and
// keeps the log folder within its limits.
//
// It lives beside the application set-up because it needs the set-up's log limits and the
// crash reporter, which the settings module does not link.

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppPaths.h"
#include "Utils/IBasicInterface.h"

namespace AppUtils
{
    struct LogSetupInfo : public Utils::IVirtualDestroy
    {
        // The log file of the "file" direction; empty when there is none.
        std::wstring m_logFileName;
        // Set when the "udp" direction was added: releasing its last copy removes that
        // direction (and stops its sending thread). Empty otherwise.
        std::shared_ptr<Utils::IVirtualDestroy> m_undo;
    };

    // Once per process; a second call only warns and returns an empty result. A "LogToUdp"
    // address the UDP output refuses raises ESS::Exception before anything changes, and the
    // set-up may then be called again.
    LogSetupInfo SetupLogFromConfig(const AppConfig& cfg, const AppPaths& paths);

    // The folder of the log file: LogToFile when absolute, else below the mode's data folder.
    boost::filesystem::path LogFolderFromConfig(const AppConfig& cfg, const AppPaths& paths);
}
