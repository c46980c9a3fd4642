#include "TarselAppSetup/LogSetup.h"

#include <stdexcept>

#include <QRegExp>
#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/CleanFiles.h"
#include "AppUtils/DebugMode.h"
#include "CrashReporter/CrHook.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "CvLogV2/Output/LogCoutOutputV2.h"
#include "CvLogV2/Output/LogEncFileOutputV2.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "WinEmu/OsVersion.h"
#include "TarselAppSetup/AppSetup.h"
#include "TarselAppSetup/LogUdpFactory.h"
#include "Utils/DebugLogFile.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"

namespace fs = boost::filesystem;

namespace AppUtils
{
    namespace
    {
        bool g_logIsSetUp = false;

        const char* const c_defaultLevelOptions =
            "R = 3; R.App = 4; R.App.SipUA.AudioDrvCtrl.ProxyDrv = 3; R.App.ResRouter = 2; "
            "R.App.SipUA.RemoteMedia = 4; R.CvWebSock = 4";

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        std::string TrimBlanks(const std::string& s)
        {
            const char* const ws = " \t\r\n";
            const auto b = s.find_first_not_of(ws);
            if (b == std::string::npos) return {};
            return s.substr(b, s.find_last_not_of(ws) - b + 1);
        }

        // The space of the volume that will hold `path`, asked of its nearest existing folder.
        boost::optional<std::uint64_t> AvailableSpace(fs::path path)
        {
            boost::system::error_code ec;
            while (!path.empty() && !fs::exists(path, ec)) path = path.parent_path();
            if (path.empty()) return boost::none;
            return Utils::GetAvailableSpace(path);
        }

        fs::path GetLogPathFromConfig(const AppConfig& cfg, const AppPaths& paths,
                                      const TarselAppSetup::LogLimits& limits, bool debug)
        {
            const fs::path configured(cfg.m_logToFile.Value());
            if (configured.is_absolute()) return configured;
            const fs::path path = LogFolderFromConfig(cfg, paths);
            if (!debug && limits.MinDiskSpaceToLogMb != 0)
            {
                const auto space = AvailableSpace(path);
                const std::uint64_t need = static_cast<std::uint64_t>(limits.MinDiskSpaceToLogMb) * 1048576ULL;
                if (space && *space <= need) return {};
            }
            return path;
        }

        std::wstring SetupFileDirection(CvLogV2::LogDirections& dirs, const fs::path& dir, const AppConfig& cfg,
                                        const AppPaths& paths, bool debug)
        {
            // Logs go only where nobody else can plant or read them.
            const std::string refused = paths.MakePrivate(dir);
            if (!refused.empty()) throw std::runtime_error("log folder refused: " + refused);
            CvLogV2::LogFileOutputInfo out = debug ? CvLogV2::CreateLogFileOutput(dir.wstring())
                                                   : CvLogV2::CreateLogEncFileOutput(dir.wstring());
            if (debug && cfg.m_logFileOpen.Value()) Platform::ShellOpen(out.m_fileName, L"");
            dirs.Add("file", CvLogV2::CreateCsvFormatter(), out.m_device);
            CrashReporter::AddAttachment(out.m_fileName, "log");
            return out.m_fileName;
        }

        const char* const c_udpDirectionId = "udp";

        // "host:port", optionally followed by ";" and a switch; only "off" means anything.
        struct UdpTarget
        {
            std::string address;
            bool enabled = true;
        };

        UdpTarget ParseUdpSetting(const std::string& text)
        {
            UdpTarget res;
            const auto sep = text.find(';');
            res.address = text.substr(0, sep);
            if (sep != std::string::npos) res.enabled = text.substr(sep + 1) != "off";
            return res;
        }

        // Removes the "udp" direction when the caller's interest in it ends.
        class UdpDirectionShutdown : public Utils::IVirtualDestroy
        {
        public:
            ~UdpDirectionShutdown() override
            {
                std::shared_ptr<CvLogV2::IOutputDevice> device;
                CvLogV2::GetLogRoot().ChangeDirections([&device](CvLogV2::LogDirections& dirs) {
                    if (const auto* dir = dirs.Find(c_udpDirectionId))
                    {
                        device = dir->device;
                        dirs.Erase(c_udpDirectionId);
                    }
                });
                // The output joins its sending thread when it goes; that thread may be waiting
                // for the root's lock to log, so this happens after the lock is released.
                device.reset();
            }
        };

        void CleanLogFiles(const TarselAppSetup::LogLimits& limits, const std::wstring& logFileName)
        {
            const fs::path file(logFileName);
            CleanFilesParams rule;
            rule.m_dirPath = file.parent_path();
            rule.m_remainFilesCnt = limits.MaxLogsFiles;
            rule.m_maxFilesSizeMb = static_cast<std::uint32_t>(limits.MaxLogsSizeMb);
            // Only files named as our own log files, and only in the log's own folder: the log
            // folder may be a shared one (LogToFile = /var/log) with other programs' logs.
            rule.m_rxFileMask = QRegExp(QString::fromLatin1(CvLogV2::c_logFileNamePattern), Qt::CaseInsensitive,
                                        QRegExp::RegExp);
            rule.m_recursive = false;
            rule.m_rxFileSkip = QRegExp(QRegExp::escape(QString::fromStdWString(file.filename().wstring())),
                                        Qt::CaseInsensitive, QRegExp::RegExp);
            CleanFilesScope scope;
            scope.m_allowedRoots.push_back(rule.m_dirPath);
            scope.m_protectedFiles.push_back(file);
            const int n = CleanFiles(rule, scope);
            CvLogV2::GetRootLog().Add(Tags().Info, "CleanLogFiles {} file(s) was(were) deleted.", n);
        }

        // The rule of "CleanFilesJson" may act only inside the log folder; the current log file
        // is never removed by it.
        void CleanLogFilesByJson(const AppConfig& cfg, const fs::path& logFolder, const std::wstring& logFileName)
        {
            const boost::optional<std::string> raw = cfg.RawValue("CleanFilesJson");
            const std::wstring json = raw ? Utils::LocaleStringToUnicode(*raw) : std::wstring();
            boost::optional<CleanFilesParams> rule;
            try
            {
                rule = CleanFilesParams::FromJson(json);
            }
            catch (const std::exception& e)
            {
                // A bad number in the rule must not stop the program's start.
                CvLogV2::GetRootLog().Add(Tags().Error, "CleanFilesJson is not usable: {}", std::string(e.what()));
                return;
            }
            if (!rule) return;
            CleanFilesScope scope;
            if (!logFolder.empty()) scope.m_allowedRoots.push_back(logFolder);
            if (!logFileName.empty()) scope.m_protectedFiles.emplace_back(logFileName);
            const int n = CleanFiles(*rule, scope);
            if (n != -1)
                CvLogV2::GetRootLog().Add(Tags().Info, "CleanLogFiles by JSON cfg {} file(s) was(were) deleted.", n);
        }
    }

    fs::path LogFolderFromConfig(const AppConfig& cfg, const AppPaths& paths)
    {
        const fs::path configured(cfg.m_logToFile.Value());
        if (configured.is_absolute()) return configured;
        return configured.empty() ? paths.DataPath() : paths.DataPath() / configured;
    }

    LogSetupInfo SetupLogFromConfig(const AppConfig& cfg, const AppPaths& paths)
    {
        CvLogV2::LogRoot& root = CvLogV2::GetLogRoot();
        CvLogV2::Log& log = CvLogV2::GetRootLog();
        if (g_logIsSetUp)
        {
            log.Add(Tags().Warning, "SetupLogFromConfig() multi-call");
            return LogSetupInfo();
        }

        std::string options = TrimBlanks(cfg.m_logNodes.Value());
        if (options.empty()) options = c_defaultLevelOptions;
        root.SetLevelOptions(options);

        const bool debug = IsDebugMode();
        const TarselAppSetup::LogLimits limits = TarselAppSetup::ComputeLogLimits(cfg);
        LogSetupInfo res;

        // Made before the directions change: the output starts a thread, and nothing may wait
        // for another thread while the root's lock is held. A bad address raises here, before
        // anything has changed.
        std::shared_ptr<CvLogV2::IOutputDevice> udpOutput;
        const std::string udpSetting = cfg.m_logToUdp.Value();
        const bool udpAvailable = static_cast<bool>(LogUdpOutputFactory());
        if (!udpSetting.empty() && udpAvailable)
        {
            const UdpTarget target = ParseUdpSetting(udpSetting);
            udpOutput = LogUdpOutputFactory()(target.address, target.enabled);
        }

        fs::path logPath;
        CvLogV2::LogDirections previous;
        // Written after the directions change: the debug log file holds its own lock while it
        // forwards to the root, so writing it under the root's lock inverts the two.
        std::wstring fileError;
        root.ChangeDirections([&](CvLogV2::LogDirections& dirs) {
            previous = dirs;
            dirs.Clear();
            if (cfg.m_logToCout.Value()) CvLogV2::AddCoutDirection(dirs);
            logPath = GetLogPathFromConfig(cfg, paths, limits, debug);
            if (!logPath.empty())
            {
                try
                {
                    res.m_logFileName = SetupFileDirection(dirs, logPath, cfg, paths, debug);
                }
                catch (const std::exception& e)
                {
                    fileError = Utils::LocaleStringToUnicode(e.what());
                    res.m_logFileName.clear();
                }
            }
            if (udpOutput) dirs.Add(c_udpDirectionId, CvLogV2::CreateQuickFormatter(), udpOutput);
        });
        if (!fileError.empty()) Utils::DebugLogFile::Write(L"Can't start logging to file; " + fileError, false);
        if (udpOutput) res.m_undo = std::make_shared<UdpDirectionShutdown>();
        // The direction list holds the output now; the set-up's own reference must not be the
        // last one when the direction goes.
        udpOutput.reset();
        // Outside the root's lock: the replay writes through it.
        root.ReplayDefaultConfig(previous);
        previous.Clear();

        if (!udpSetting.empty() && !udpAvailable)
            log.Add(Tags().Warning, "LogToUdp is set, but this build has no UDP log output; the setting is ignored");

        if (!debug)
        {
            if (!res.m_logFileName.empty()) CleanLogFiles(limits, res.m_logFileName);
            // Nothing is removed from a folder that is not ours alone.
            const fs::path folder = LogFolderFromConfig(cfg, paths);
            const std::string refused = paths.MakePrivate(folder);
            if (refused.empty())
                CleanLogFilesByJson(cfg, folder, res.m_logFileName);
            else
                log.Add(Tags().Error, "No log cleaning: {}", refused);
        }

        log.Add(Tags().Info, "Direction setup for config.ini is completed");
        log.Add(Tags().Info, L"GetLogPathFromConfig: {}\nres.m_logFileName: {}", logPath.wstring(), res.m_logFileName);
        log.Add(Tags().Info, "MaxLogsFiles = {}\nMaxLogsSizeMb = {}\nMinDiskSpaceToLogMb = {}",
                static_cast<std::uint32_t>(limits.MaxLogsFiles), static_cast<std::uint32_t>(limits.MaxLogsSizeMb),
                static_cast<std::uint32_t>(limits.MinDiskSpaceToLogMb));
        g_logIsSetUp = true;
        return res;
    }
}
