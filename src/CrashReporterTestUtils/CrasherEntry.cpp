// "CrasherEntry": installs the crash hook and provokes the failure named on the command line.
#include <iostream>

#include "CrashReporter/CrHook.h"
#include "CrashReporterTestUtils/Crasher.h"
#include "Utils/AppEntry.h"

namespace CrashReporterTestUtils
{
    namespace
    {
        int CrasherEntry(const Utils::ArgStringList& args)
        {
            CrashReporter::HookParams params;
            params.path = CrashReporter::VersionedReportPath();
            // Installed before the crasher and its message thread exist, so a failure provoked in
            // either thread finds the hook already in place.
            CrashReporter::InstallHook(params);

            Crasher crasher;
            crasher.AddMsgThread();
            // With one argument the thread name stays empty, which Crash takes as the calling
            // thread; "AV iCore" aims at the message thread registered by AddMsgThread. No
            // argument, or more than two, prints the help and returns -1.
            if (args.size() == 1 || args.size() == 2)
            {
                CrashType type;
                type.FromString(args[0], true);
                crasher.Crash(args.size() == 2 ? args[1] : std::string(), type);
                return 0;
            }
            std::cout << "Extra args: crash_type [thread_name]" << std::endl;
            std::cout << std::endl;
            std::cout << crasher.Help() << std::endl;
            return -1;
        }

        const Utils::AppEntry::Registrar g_crasherEntry("CrasherEntry", &CrasherEntry, true);
    }
}
