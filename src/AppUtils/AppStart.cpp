#include "AppUtils/AppStart.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "AppUtils/DebugMode.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogStreamV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "ESS/Hooks.h"
#include "Utils/AppEntry.h"
#include "Utils/DebugLogFile.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/QtMsgHandler.h"
#include "Utils/ThreadNames.h"

namespace AppUtils
{
    namespace
    {
        // The nodes are made on first use rather than as static objects: making the first node
        // makes the log root, which needs statics of other translation units. Start-up makes
        // the root itself (delayed initialiser -10) before any hook can fire.
        CvLogV2::Log& QtMsgLog()
        {
            static CvLogV2::Log log(CvLogV2::GetRootLog(), "QtMsg");
            return log;
        }

        CvLogV2::Log& EssLog()
        {
            static CvLogV2::Log log(CvLogV2::GetRootLog(), "ESS");
            return log;
        }

        using QtTags = std::map<QtMsgType, std::shared_ptr<CvLogV2::Tag>>;

        // Built once while the delayed initialisers run and only read afterwards, from any
        // thread, without a lock.
        const QtTags* g_qtTags = nullptr;

        const Utils::DelayInit g_qtTagsInit(
            [] {
                auto* tags = new QtTags;
                const auto add = [tags](QtMsgType type, const char* name, std::int16_t level) {
                    (*tags)[type] = std::make_shared<CvLogV2::Tag>(level, name);
                };
                add(QtInfoMsg, "QtInfo", 7);
                add(QtDebugMsg, "QtDebug", 7);
                add(QtWarningMsg, "QtWarning", 5);
                add(QtCriticalMsg, "QtCritical", 2);
                add(QtFatalMsg, "QtFatal", 2);
                g_qtTags = tags;
            },
            0);

        // The main thread is named before anything else runs.
        const Utils::DelayInit g_threadNamesInit([] { Utils::ThreadNames::Instance(); }, -20);

        // Windows needs two process switches here (1 ms timer resolution, no abort message
        // box); Linux timers need no resolution request and abort shows no box, so there is
        // nothing to set.

        Utils::QtMsgHandler::HookResult QtMsgHook(const Utils::QtMsgHandler::Msg& msg)
        {
            ESS_ASSERT(g_qtTags);
            const CvLogV2::Tag* pTag = &CvLogV2::LegacyTags::Instance().Info;
            const auto it = g_qtTags->find(msg.m_type);
            if (it != g_qtTags->end()) pTag = it->second.get();

            CvLogV2::Log& log = QtMsgLog();
            if (log.Active(*pTag))
            {
                std::wstring text = msg.m_text.toStdWString();
                const QString location = msg.Location();
                if (!location.isEmpty()) text += L" @ " + location.toStdWString();
                const QString category = msg.Category();
                if (!category.isEmpty() && category != QLatin1String("default"))
                    text = L"[" + category.toStdWString() + L"] " + text;
                log.MakeStream(*pTag) << text;
            }
            // Later hooks see the message too.
            return Utils::QtMsgHandler::HrPassOn;
        }

        class AppExceptionHook : public ESS::ExceptionHook
        {
        public:
            AppExceptionHook() { ESS::RegisterHook(this); }

            void Hook(const ESS::BaseException* pE) override
            {
                ESS_ASSERT(pE != 0);
                if (dynamic_cast<const ESS::INonTraceable*>(pE) != nullptr) return;
                // One plain text: braces in the exception's text are not a format.
                EssLog().PutText(CvLogV2::LegacyTags::Instance().Error, pE->FullText(), true);
            }
        };

        class VirtDest : public Utils::IVirtualDestroy
        {
        private:
            // Destroyed in reverse order: the Qt hook goes first, then the exception hook.
            AppExceptionHook m_exceptionHook;
            Utils::QtMsgHandler m_qtHandler{&QtMsgHook};
        };
    }

    CvLogV2::Log& LoadingLog()
    {
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "Loading");
        return log;
    }

    int EngineMain(int argc, char* argv[])
    {
        std::unique_ptr<Utils::IVirtualDestroy> start = AppStartWithAsyncDest(argc, argv);
        const bool debugMode = IsDebugMode();
        const int result = Utils::AppEntry::Run("app", debugMode);
        Utils::DebugLogFile::Write(L"main() completed", true);
        start.reset();
        return result;
    }
}

std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[])
{
    Utils::ExeName::Init(argc, argv, "{", "}");
    AppUtils::LoadingLog().Add(CvLogV2::LegacyTags::Instance().Info, "main()");
    ::setenv("QT_BEARER_POLL_TIMEOUT", "-1", 1);
    Utils::DelayInitHost::Instance().DoInit();
    // The log library cannot ask this module for the marker itself. Set here rather than by a
    // delayed initialiser, so that programs running the initialisers without a command line
    // (tests, benchmarks) do not need one.
    CvLogV2::GetLogRoot().SetDebugMode(AppUtils::IsDebugMode());

    std::unique_ptr<Utils::IVirtualDestroy> dest = std::make_unique<AppUtils::VirtDest>();

    Utils::DebugLogFile::Write(L"", false);
    Utils::DebugLogFile::Write(L"------------------------------------", false);
    Utils::DebugLogFile::Write(L"", false);
    Utils::DebugLogFile::Write(L" Started...", true);
    Utils::DebugLogFile::Write(L"ARGS:\n" + Utils::ExeName::Instance().ToString(), false);
    Utils::DebugLogFile::Write(L"", false);
    return dest;
}
