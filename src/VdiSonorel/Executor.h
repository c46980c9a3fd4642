#pragma once

// The engine's process set-up and its message thread "Sonorel", on which the main object
// lives. Destroying the executor waits until that thread has ended by itself.

#include <cstdint>
#include <memory>

#include <boost/noncopyable.hpp>

#include "SonorelControl/SncTcpTransp.h"
#include "TarselAppSetup/VdiState.h"
#include "Utils/AppEntry.h"
#include "Utils/IBasicInterface.h"

namespace iCore
{
    class ThreadRunnerFunc;
}

namespace VdiSonorel
{
    class ExecutorBase : public Utils::IVirtualDestroy, boost::noncopyable
    {
    public:
        // Sets up the process-wide configuration, set-up parameters and log of an active mode.
        class EntryInit
        {
        public:
            explicit EntryInit(const TarselAppSetup::VdiMode& mode);
        };

        explicit ExecutorBase(const TarselAppSetup::VdiMode& mode);
        ~ExecutorBase() override;

    protected:
        // Starts "Sonorel" and returns once the main object exists on it.
        void Start(const SonorelControl::SncTranspSettings& settings, std::int64_t parentPid);
        // Waits for "Sonorel" to end by itself.
        void Join();

    private:
        std::unique_ptr<EntryInit> m_entryInit;
        bool m_vdiActive = false;
        std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
    };

    // The entry "app" (also "Sonorel"): `Sonorel <VDI mode> <parent pid> <host:port>`.
    int AppEntry(const Utils::ArgStringList& args);
}
