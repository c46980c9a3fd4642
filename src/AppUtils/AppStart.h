#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ESS/Hooks.h"
#include "Utils/IBasicInterface.h"

namespace AppUtils
{
    // Writes the full text of every exception to the application's log.
    class AppExceptionHook : public ESS::ExceptionHook
    {
    public:
        using Writer = std::function<void(const std::wstring&)>;

        explicit AppExceptionHook(Writer writer);
        void Hook(const ESS::BaseException* pE) override;

    private:
        Writer m_writer;
    };

    // The engine's main function: start-up, then the named entry ("app" by default).
    int EngineMain(int argc, char* argv[]);
}

// Sets the process up for running named entries; destroying the result undoes it.
std::unique_ptr<Utils::IVirtualDestroy> AppStartWithAsyncDest(int argc, char* argv[]);
