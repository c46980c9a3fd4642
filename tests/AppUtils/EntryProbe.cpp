// A small program started the way the engine starts, with a few entries that show what
// they were given, for tests that drive it as a subprocess.
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <QMessageLogger>

#include "AppUtils/AppStart.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/DefaultCfg/CvLogDefaultCfg.h"
#include "ESS/Assert.h"
#include "Utils/AppEntry.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

namespace
{
    // Records as "path|tag|text" lines, so tests can compare them whole.
    std::string RecordLine(const CvLogV2::LogRecord& rec)
    {
        return rec.Path + "|" + rec.TagName + "|" + Utils::UnicodeToUtf8(rec.Text) + "\n";
    }

    // What the log kept in memory since the start of the process.
    void PrintStartRecords()
    {
        const CvLogV2::LogDirections dirs = CvLogV2::GetLogRoot().Directions();
        if (const auto* store = dirs.Find(CvLogV2::c_defaultMemStoreId))
            for (const auto& rec : dynamic_cast<CvLogV2::FormatterCollector&>(*store->formatter).Records())
                std::cout << RecordLine(rec);
        std::cout << "-- end of start records" << std::endl;
    }

    // With the argument "--start-log", the start records follow.
    int Show(const char* name, const Utils::ArgStringList& args, int code)
    {
        std::cout << "ran " << name << " [";
        bool startLog = false;
        for (std::size_t i = 0; i < args.size(); ++i)
        {
            std::cout << (i ? "|" : "") << args[i];
            startLog = startLog || args[i] == "--start-log";
        }
        std::cout << "]" << std::endl;
        if (startLog) PrintStartRecords();
        return code;
    }

    const Utils::AppEntry::Registrar g_app("app", [](const Utils::ArgStringList& a) { return Show("app", a, 7); }, true);
    const Utils::AppEntry::Registrar g_decr("LogDecr", [](const Utils::ArgStringList& a) { return Show("LogDecr", a, 0); },
                                            true);
    const Utils::AppEntry::Registrar g_thrower("Thrower", [](const Utils::ArgStringList&) -> int {
        throw std::runtime_error("entry failed");
    }, true);
    const Utils::AppEntry::Registrar g_outOfRange("OutOfRange", [](const Utils::ArgStringList& a) {
        return static_cast<int>(a[5].size());
    }, true);
    const Utils::AppEntry::Registrar g_exeText("ExeText", [](const Utils::ArgStringList&) {
        std::cout << Utils::UnicodeToUtf8(Utils::ExeName::Instance().ToString());
        return 0;
    }, true);
    const Utils::AppEntry::Registrar g_empty("EmptyHandler", Utils::AppEntry::Handler(), true);

    class LineFormatter : public CvLogV2::IFormatter
    {
    public:
        std::wstring Format(const CvLogV2::LogRecord& rec) override { return Utils::Utf8ToUnicode(RecordLine(rec)); }
    };

    class StdoutDevice : public CvLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override { std::cout << Utils::UnicodeToUtf8(text) << std::flush; }
    };

    class QuietError : public ESS::Exception, public ESS::INonTraceable
    {
    public:
        using ESS::Exception::Exception;
    };

    // Logs to the standard output only, at the levels up to the first argument, and makes the
    // hooks of start-up fire.
    int LogProbe(const Utils::ArgStringList& args)
    {
        CvLogV2::LogRoot& root = CvLogV2::GetLogRoot();
        root.ChangeDirections([](CvLogV2::LogDirections& d) {
            d.Clear();
            d.Add("probe", std::make_shared<LineFormatter>(), std::make_shared<StdoutDevice>());
        });
        CvLogV2::GetRootLog().SetLevel(CvLogV2::LevelMask(std::stoi(args[0])), true, true);

        QMessageLogger(nullptr, 0, nullptr).info("info plain");
        QMessageLogger("f.cpp", 12, "void fn()", "net").warning("warn full");
        QMessageLogger(nullptr, 0, "void fn()", "default").debug("debug function only");
        QMessageLogger("g.cpp", 3, nullptr, "").critical("critical file only");
        try
        {
            ESS_THROW_MSG(ESS::Exception, L"traced {0}");
        }
        catch (const ESS::Exception&)
        {
        }
        try
        {
            ESS_THROW_MSG(QuietError, L"not traced");
        }
        catch (const ESS::Exception&)
        {
        }
        // Runs after main has removed the hooks: Qt's own handler gets it.
        std::atexit([] { QMessageLogger(nullptr, 0, nullptr).warning("after main"); });
        return 0;
    }

    const Utils::AppEntry::Registrar g_logProbe("LogProbe", &LogProbe, true);

    // Only when asked: a second "app", which must stop the program at start-up.
    const Utils::AppEntry::Registrar* g_duplicate =
        std::getenv("PROBE_DUPLICATE_ENTRY") != nullptr
            ? new Utils::AppEntry::Registrar("app", [](const Utils::ArgStringList&) { return 0; }, true)
            : nullptr;
}

int main(int argc, char* argv[])
{
    return AppUtils::EngineMain(argc, argv);
}
