#pragma once

// The plug-in's default entry: a bridge on its own message thread "Bridge" joins the channel
// side (the session with the desktop) and the engine side (a local TCP server the media
// engine connects to), relays bytes between them unread, starts the engine when a session
// is up and restarts it, within a budget, when its connection drops.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/function.hpp>

#include "SonorelControl/SncTransport.h"
#include "Utils/IBasicInterface.h"
#include "VdiCommon/EngineSide/SncTcpServerTransp.h"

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
    // The channel side's factory (message thread, parent log, events receiver).
    using ChannelTransportFactory = boost::function<std::unique_ptr<SonorelControl::ISncTransp>(
        iCore::MsgThread&, CvLogV2::Log&, SonorelControl::ISncTranspEvents&)>;

    // Starts the bridge with the engine-side server and the engine launcher below and the
    // given channel side. Destroying the result stops the bridge; the engine ends by itself
    // when its connection goes.
    std::unique_ptr<Utils::IVirtualDestroy> RunTcpSocketTransport(const ChannelTransportFactory& createChannel);
}

namespace VdiCommon::PluginBridge
{
    // A started engine. Destroying the handle releases it without ending the process.
    class IEngineProcess : public virtual Utils::IVirtualDestroy
    {
    public:
        // 0 when the launch failed.
        virtual std::int64_t Pid() const = 0;
    };

    // Milliseconds of a monotonic clock.
    using Clock = boost::function<std::int64_t()>;

    struct PluginBridgeProf
    {
        using CreateServerFn = boost::function<std::pair<std::unique_ptr<SonorelControl::ISncTransp>, std::string>(
            CvLogV2::Log&, SonorelControl::ISncTranspEvents&, const SonorelControl::TcpPeerCheck&)>;
        using LaunchFn = boost::function<std::unique_ptr<IEngineProcess>(CvLogV2::Log&, const std::string& port)>;

        ChannelTransportFactory m_createChannel;
        // The engine side and its port as decimal text ("-1" when it could not listen).
        CreateServerFn m_createServer;
        LaunchFn m_launchClient;
        // Empty: the steady clock.
        Clock m_clock;

        void AssertValid() const;
    };

    // Restarts of the engine allowed in a row, and when the allowance comes back.
    class RestartBudget
    {
    public:
        static constexpr int c_limit = 3;
        static constexpr std::int64_t c_refillMs = 300000;

        explicit RestartBudget(const Clock& clock) : m_clock(clock) {}

        // The allowance now, refilled when c_refillMs have passed since the first restart of
        // a series. refilledFrom: the value before a refill, when one happened.
        int Current(std::optional<int>* refilledFrom = nullptr);
        // One engine drop: true (and one restart used) while the allowance lasts.
        bool TakeRestart(std::optional<int>* refilledFrom = nullptr);

    private:
        Clock m_clock;
        int m_limit = c_limit;
        std::optional<std::int64_t> m_seriesStart;
    };

    // Starts the "Bridge" thread with the bridge on it; returns once the bridge exists.
    std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof);

    // The engine side the plug-in runs: a TCP server transport on 127.0.0.1, system-chosen port.
    std::pair<std::unique_ptr<SonorelControl::ISncTransp>, std::string> CreateEngineServer(
        CvLogV2::Log& parentLog, SonorelControl::ISncTranspEvents& events, const SonorelControl::TcpPeerCheck& check);

    // Starts the engine "Sonorel" from the folder above the plug-in's, with the arguments
    // "VMware", the host's process id and "127.0.0.1:<port>". A failure is logged and gives
    // a handle whose Pid is 0.
    std::unique_ptr<IEngineProcess> LaunchEngine(CvLogV2::Log& parentLog, const std::string& port);
}
