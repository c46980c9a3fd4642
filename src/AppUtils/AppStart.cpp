#include "AppUtils/AppStart.h"

#include <cstdlib>

#include "AppUtils/DebugMode.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "Utils/AppEntry.h"
#include "Utils/DebugLogFile.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/QtMsgHandler.h"

namespace AppUtils
{
    AppExceptionHook::AppExceptionHook(Writer writer) : m_writer(std::move(writer))
    {
    }

    void AppExceptionHook::Hook(const ESS::BaseException* pE)
    {
        ESS_ASSERT(pE != 0);
        if (dynamic_cast<const ESS::INonTraceable*>(pE) != nullptr) return;
        if (m_writer) m_writer(pE->FullText());
    }

    namespace
    {
        const CvLogV2::Tag& TagFor(QtMsgType type)
        {
            const auto& tags = CvLogV2::LegacyTags::Instance();
            switch (type)
            {
            case QtDebugMsg: return tags.LogTrace;
            case QtInfoMsg: return tags.Info;
            case QtWarningMsg: return tags.Warning;
            default: return tags.Error;
            }
        }

        class AppStart : public Utils::IVirtualDestroy
        {
        public:
            AppStart(int argc, char* argv[])
            {
                Utils::ExeName::Init(argc, argv, "{", "}");
                ::setenv("QT_BEARER_POLL_TIMEOUT", "-1", 1);
                Utils::DelayInitHost::Instance().DoInit();
                CvLogV2::GetLogRoot().SetDebugMode(IsDebugMode());

                m_hook = std::make_unique<AppExceptionHook>([](const std::wstring& text) {
                    CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().LogError, L"{}", text);
                });
                ESS::RegisterHook(m_hook.get());
                // Qt's own messages go to the log like everyone else's.
                m_qtHandler = std::make_unique<Utils::QtMsgHandler>([](const Utils::QtMsgHandler::Msg& msg) {
                    CvLogV2::GetRootLog().Add(TagFor(msg.m_type), L"Qt: {}", msg.m_text.toStdWString());
                    return Utils::QtMsgHandler::HrStop;
                });

                Utils::DebugLogFile::Write(L"Start\n" + Utils::ExeName::Instance().ToString(), true);
            }

        private:
            // Destroyed in reverse order: the Qt handler goes first, then the hook unregisters.
            std::unique_ptr<AppExceptionHook> m_hook;
            std::unique_ptr<Utils::QtMsgHandler> m_qtHandler;
        };
    }

    int EngineMain(int argc, char* argv[])
    {
        std::unique_ptr<Utils::IVirtualDestroy> start = AppStartWithAsyncDest(argc, argv);
        int result = Utils::AppEntry::Run("app", IsDebugMode());
        Utils::DebugLogFile::Write(L"main() completed", true);
        start.reset();
        return result;
    }
}

std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[])
{
    return std::make_unique<AppUtils::AppStart>(argc, argv);
}
