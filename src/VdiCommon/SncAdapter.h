#pragma once

// Turns the virtual channel into a control transport: runs the session layer over the
// channel's message-level link and offers the session's data as a byte-stream transport.

#include <memory>

#include <boost/function.hpp>

#include "SonorelControl/SncTransport.h"
#include "VdiCommon/ILowLevelTransport.h"

namespace iCore
{
    class MsgThread;
}

namespace CvLogV2
{
    class Log;
}

namespace VdiCommon
{
    struct SncAdapterEnv
    {
        using CreateFn = boost::function<std::unique_ptr<ILowLevelTransport>(const LlEnvToCreate&)>;

        // The adapter is created and runs on this thread.
        iCore::MsgThread& m_thread;
        CvLogV2::Log& m_log;
        // false: the session runs as a client (the plug-in's side).
        bool m_serverMode;
        // Not owned; must outlive the adapter.
        SonorelControl::ISncTranspEvents* m_events;
        // Must not be empty; a null result leaves the adapter in FatalError.
        CreateFn m_createFn;
    };

    // On the environment's thread.
    std::unique_ptr<SonorelControl::ISncTransp> CreateSncAdapter(const SncAdapterEnv& env);
}
