#include "AppUtils/AppStart.h"

#include <cstdlib>

#include "AppUtils/DebugMode.h"
#include "ESS/Assert.h"
#include "Utils/AppEntry.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"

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
        class AppStart : public Utils::IVirtualDestroy
        {
        public:
            AppStart(int argc, char* argv[])
            {
                Utils::ExeName::Init(argc, argv, "{", "}");
                ::setenv("QT_BEARER_POLL_TIMEOUT", "-1", 1);
                Utils::DelayInitHost::Instance().DoInit();
                // The application's log does not exist yet; the hook starts writing once it does.
                m_hook = std::make_unique<AppExceptionHook>(nullptr);
                ESS::RegisterHook(m_hook.get());
            }

        private:
            std::unique_ptr<AppExceptionHook> m_hook;
        };
    }

    int EngineMain(int argc, char* argv[])
    {
        std::unique_ptr<Utils::IVirtualDestroy> start = AppStartWithAsyncDest(argc, argv);
        int result = Utils::AppEntry::Run("app", IsDebugMode());
        start.reset();
        return result;
    }
}

std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[])
{
    return std::make_unique<AppUtils::AppStart>(argc, argv);
}
