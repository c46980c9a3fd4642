/*
 * Relays bytes between the desktop session and the engine process, and ties the engine's life to
 * that session. BridgeRunner starts a thread that creates a Bridge, which opens the channel side
 * at once. When the channel reports Connected, the bridge makes a local server, gives its port to
 * the launcher and hands the server a check that admits the launched process alone. Desktop bytes
 * that come before the engine connects wait in a bounded queue. A lost engine takes a restart from
 * RestartBudget and disconnects the session; while the allowance lasts it asks for a reconnect,
 * whose Connected notice starts the next engine.
 */
#include "VdiCommon/PluginBridge/PluginBridgeEx.h"

#include <atomic>
#include <chrono>
#include <deque>

#include <boost/asio/ip/tcp.hpp>

#include "AppUtils/AppConfig.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "CvNet/HostAddr.h"
#include "ESS/Assert.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/Platform/TcpPeerOwner.h"
#include "VdiCommon/PluginBridge/DelayedCrashTest.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"
#include "iCore/ThreadRunner.h"

namespace VdiCommon::PluginBridge
{
    namespace
    {
        using SonorelControl::ISncTransp;
        using SonorelControl::TranspState;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // Desktop bytes kept while no engine is connected to take them.
        constexpr std::size_t c_pendingLimit = 1024 * 1024;
        // Traces show the first bytes of a packet alone: the rest may carry SRTP keys of SDPs.
        constexpr unsigned c_packetDumpBytes = 16;

        // Default clock of the restart budget. The refill compares two readings, so it must not
        // move when the system's time is changed.
        std::int64_t SteadyMs()
        {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }

        // The side made by m_createServer is TcpServer and the one made by m_createChannel is
        // TcpClient, whatever transport the channel really uses.
        enum class TrType
        {
            TcpServer = 0,
            TcpClient = 1,
        };

        const char* Name(TrType t) { return t == TrType::TcpServer ? "TcpServer" : "TcpClient"; }

        template <class T>
        class ISncTranspEventsTagged : public virtual Utils::IVirtualDestroy
        {
        public:
            virtual void OnStateChanged(const T& side) = 0;
            virtual void OnRecvData(const T& side, const Utils::ByteArray& data) = 0;
        };

        // Lets one object hear two transports and know which one spoke.
        template <class T>
        class SncTranspEventsDisp : public SonorelControl::ISncTranspEvents
        {
        public:
            SncTranspEventsDisp(T side, ISncTranspEventsTagged<T>& target) : m_side(side), m_target(target) {}

            void OnStateChanged() override { m_target.OnStateChanged(m_side); }
            void OnRecvData(const Utils::ByteArray& data) override { m_target.OnRecvData(m_side, data); }

        private:
            T m_side;
            ISncTranspEventsTagged<T>& m_target;
        };

        // A line written only the first time its place is reached in the process.
        void TraceOnce(std::atomic<bool>& done, CvLogV2::Log& log, const char* text)
        {
            // exchange gives back the old value, so of several callers, even on different threads,
            // just one sees false and writes.
            if (done.exchange(true)) return;
            log.Add(Tags().LogTraceOnce, text);
        }

        std::atomic<bool> g_noClientTraced{false};
        std::atomic<bool> g_noServerTraced{false};

        bool ToEndpoint(const CvNet::HostAddr& addr, boost::asio::ip::tcp::endpoint& ep)
        {
            return !addr.IsEmpty() && CvNet::TryConvertTcpEndPoint(addr, ep);
        }

        // Works by notices: both transports call in through the tagged interface. A step that
        // would destroy or disconnect the transport now speaking is posted with PutFunctor, so it
        // runs after that call has returned. The state below has no lock and relies on being used
        // on the bridge's message thread.
        class Bridge : public iCore::MsgObject, public ISncTranspEventsTagged<TrType>
        {
        public:
            explicit Bridge(const PluginBridgeProf& prof)
                : iCore::MsgObject(iCore::CurrentMsgThread(), ThreadOwns),
                  m_log(std::make_unique<CvLogV2::Log>(CvLogV2::GetRootLog(), "Bridge_to_prc")),
                  m_prof(prof),
                  m_budget(prof.m_clock ? prof.m_clock : Clock(&SteadyMs)),
                  m_tagPacket(16, "packet")
            {
                // A bridge can be built without a configuration, so its presence is tested first.
                // The test's timer is tied to the current message thread, which is why it is made
                // here, on the bridge's own thread.
                if (AppUtils::AppConfigInstanceInitialized())
                    m_crashTest = std::make_unique<DelayedCrashTest>(AppUtils::AppConfigInstance().m_doCrashJSON.Value());
                m_prof.AssertValid();
                m_log->Add(Tags().Info, "StartClient");
                m_clientDisp = std::make_unique<SncTranspEventsDisp<TrType>>(TrType::TcpClient, *this);
                m_transpClient = m_prof.m_createChannel(getMsgThread(), *m_log, *m_clientDisp);
            }

            // The transports are reset by hand because members are destroyed in reverse order of
            // declaration: left to that, both dispatchers would go before the transports that were
            // given references to them.
            ~Bridge() override
            {
                // The network thread stays: the process may need sockets again (a later
                // start, the log's UDP output), and it ends with the process.
                m_transpServer.reset();
                m_launcher.reset();
                m_transpClient.reset();
            }

            void OnRecvData(const TrType& side, const Utils::ByteArray& data) override
            {
                if (m_log->Active(m_tagPacket))
                    m_log->Add(m_tagPacket, "OnRecvData {} [{}] {}", Name(side), data.Size(),
                               data.ToString(c_packetDumpBytes));

                if (side == TrType::TcpServer)
                {
                    if (m_transpClient)
                        m_transpClient->SendData(data);
                    else
                        TraceOnce(g_noClientTraced, *m_log, "There is no Client side");
                    return;
                }

                // Direct sending needs an empty queue as well as a connection; otherwise a new
                // packet could overtake older ones still waiting, and the engine would read the
                // stream out of order.
                if (m_transpServer && m_transpServer->GetState().m_state == TranspState::Connected && m_pending.empty())
                {
                    m_transpServer->SendData(data);
                    return;
                }
                if (!m_transpServer) TraceOnce(g_noServerTraced, *m_log, "There is no TcpServer side");
                // Kept only for the session they came in; outside one they have no engine to wait for.
                if (m_sessionUp) KeepForEngine(data);
            }

            void OnStateChanged(const TrType& side) override
            {
                if (side == TrType::TcpClient)
                {
                    const SonorelControl::TranspStateInfo st = m_transpClient->GetState();
                    m_log->Add(Tags().Info, "OnStateChanged, TcpClient: {}", st.m_state.ToString());
                    m_sessionUp = st.m_state == TranspState::Connected;
                    if (m_sessionUp)
                    {
                        StartRemoteModule();
                        return;
                    }
                    // The kept bytes belonged to the session that has ended.
                    DropPending();
                    ShutdownRemoteModule();
                    return;
                }

                // The pointer is null while m_createServer runs and, as unique_ptr::reset clears
                // it before deleting, while an old server is destroyed; notices from those moments
                // are passed over.
                if (!m_transpServer) return;
                const SonorelControl::TranspStateInfo st = m_transpServer->GetState();
                m_log->Add(Tags().Info, "OnStateChanged, TcpServer: {} RestartLimit: {}", st.m_state.ToString(),
                           CurrentLimit());
                if (st.m_state == TranspState::Connected)
                {
                    FlushPending();
                    return;
                }
                EngineDrop();
            }

        private:
            // Reading the limit can change it: a due refill happens inside Current, so the old
            // value is collected and logged here too, not only on a drop.
            int CurrentLimit()
            {
                std::optional<int> from;
                const int limit = m_budget.Current(&from);
                LogRefill(from);
                return limit;
            }

            void LogRefill(const std::optional<int>& from)
            {
                if (from)
                    m_log->Add(Tags().Info, "Restore restart limit by timeout: {}->{}", *from,
                               RestartBudget::c_limit);
            }

            void EngineDrop()
            {
                // One drop per engine side: its further notices change nothing.
                if (m_dropPending) return;
                // Set before the budget is touched and cleared by StartRemoteModule, so a server
                // that reports its loss twice costs one restart, not two.
                m_dropPending = true;
                std::optional<int> from;
                // When restart is true, the posted Disconnect asks for a new session. With the
                // allowance used up the engine side is still shut down, but the session ends
                // without a request to reconnect.
                const bool restart = m_budget.TakeRestart(&from);
                LogRefill(from);
                m_log->Add(Tags().Info, "On Disc from client (Sonorel) side. Restart: {}", restart);
                // Not inside the notice: the side that spoke is destroyed here.
                PutFunctor([this, restart] {
                    ShutdownRemoteModule();
                    if (m_transpClient) m_transpClient->Disconnect(restart);
                });
            }

            void StartRemoteModule()
            {
                m_log->Add(Tags().Info, "StartRemoteModule");
                m_dropPending = false;
                m_launcher.reset();
                // The old server has to be destroyed before m_serverDisp is replaced, since it was
                // given a reference to the old dispatcher.
                m_transpServer.reset();
                m_serverDisp = std::make_unique<SncTranspEventsDisp<TrType>>(TrType::TcpServer, *this);
                auto server = m_prof.m_createServer(
                    *m_log, *m_serverDisp,
                    [this](const CvNet::HostAddr& peer, const CvNet::HostAddr& local) { return IsEngine(peer, local); });
                m_transpServer = std::move(server.first);
                ESS_ASSERT(m_transpServer && "m_transpServer");

                // A server that does not listen has posted its failure; an engine told port
                // -1 could never connect.
                if (server.second.empty() || server.second[0] == '-')
                {
                    m_log->Add(Tags().Error, "StartRemoteModule: no port to give the engine ({}), not launched",
                               server.second);
                    return;
                }
                m_launcher = m_prof.m_launchClient(*m_log, server.second);
                // A launch that failed is retried with the next session, within the budget.
                if (!m_launcher || m_launcher->Pid() == 0) EngineDrop();
            }

            void ShutdownRemoteModule()
            {
                m_log->Add(Tags().Info, "ShutdownRemoteModule");
                m_launcher.reset();
                m_transpServer.reset();
            }

            // Only the process we launched may be the engine.
            bool IsEngine(const CvNet::HostAddr& peer, const CvNet::HostAddr& local) const
            {
                if (!m_launcher || m_launcher->Pid() <= 0) return false;
                boost::asio::ip::tcp::endpoint p, l;
                if (!ToEndpoint(peer, p) || !ToEndpoint(local, l)) return false;
                return Platform::TcpPeerOwnedBy(m_launcher->Pid(), p, l);
            }

            void KeepForEngine(const Utils::ByteArray& data)
            {
                // The bound is inclusive: with 1048000 bytes waiting, a packet of 576 brings the
                // total to exactly 1048576 and is kept, while one of 577 is refused.
                if (m_pendingSize + data.Size() > c_pendingLimit)
                {
                    m_log->Add(Tags().Error, "Desktop data waiting for the engine exceeds {} bytes; the session ends",
                               c_pendingLimit);
                    // The whole queue goes, not just the new packet: otherwise the engine would
                    // get a stream with a gap in it. The session is begun again instead, and this
                    // restart is not taken from m_budget.
                    DropPending();
                    // Not from inside the session's own delivery.
                    PutFunctor([this] {
                        if (m_transpClient) m_transpClient->Disconnect(true);
                    });
                    return;
                }
                m_pending.push_back(data);
                m_pendingSize += data.Size();
            }

            void FlushPending()
            {
                if (m_pending.empty()) return;
                m_log->Add(Tags().Info, "Delivering {} bytes kept for the engine", m_pendingSize);
                // Taken out of the member before sending, so that a DropPending or a new packet
                // caused by a send cannot change the deque being walked.
                std::deque<Utils::ByteArray> pending;
                pending.swap(m_pending);
                m_pendingSize = 0;
                for (const Utils::ByteArray& d : pending) m_transpServer->SendData(d);
            }

            void DropPending()
            {
                m_pending.clear();
                m_pendingSize = 0;
            }

            std::unique_ptr<CvLogV2::Log> m_log;
            PluginBridgeProf m_prof;
            std::unique_ptr<ISncTransp> m_transpServer;
            std::unique_ptr<ISncTransp> m_transpClient;
            std::unique_ptr<SncTranspEventsDisp<TrType>> m_serverDisp;
            std::unique_ptr<SncTranspEventsDisp<TrType>> m_clientDisp;
            std::unique_ptr<IEngineProcess> m_launcher;
            std::unique_ptr<DelayedCrashTest> m_crashTest;
            RestartBudget m_budget;
            bool m_dropPending = false;
            bool m_sessionUp = false;
            std::deque<Utils::ByteArray> m_pending;
            // Sum of the sizes in m_pending; the two are changed together, so the bound can be
            // tested without walking the queue.
            std::size_t m_pendingSize = 0;
            CvLogV2::Tag m_tagPacket;
        };

        // Handle given to the caller: its lifetime is that of the thread, and through it that of
        // the bridge, which is why nobody keeps the pointer from new Bridge.
        class BridgeRunner : public Utils::IVirtualDestroy
        {
        public:
            explicit BridgeRunner(const PluginBridgeProf& prof)
            {
                iCore::ThreadRunnerFuncProfile profile;
                profile.keepRunning = 0;
                profile.threadName = "Bridge";
                profile.threadPriority = Platform::LowPriority;
                profile.creationTimeoutMs = 0;
                profile.runTimeoutMs = 0;
                profile.unboundEvents = true;
                // The thread owns the bridge and deletes it when it ends.
                m_runner = std::make_unique<iCore::ThreadRunnerFunc>(profile,
                                                                     [prof](iCore::MsgThread&) { new Bridge(prof); });
            }

        private:
            std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
        };
    }

    void PluginBridgeProf::AssertValid() const
    {
        ESS_ASSERT(m_createServer && m_launchClient && "m_createServer && m_launchClient");
        ESS_ASSERT(m_createChannel);
    }

    int RestartBudget::Current(std::optional<int>* refilledFrom)
    {
        // The refill is lazy: no timer runs, and the allowance comes back at the first call made
        // 300000 ms or more after the series began. refilledFrom is written only then, so the
        // caller must pass it in empty.
        if (m_seriesStart && m_clock() - *m_seriesStart >= c_refillMs)
        {
            if (refilledFrom != nullptr) *refilledFrom = m_limit;
            m_limit = c_limit;
            m_seriesStart.reset();
        }
        return m_limit;
    }

    // With drops at 0, 10000 and 20000 ms the limit goes 3, 2, 1, 0 and each restart is granted; a
    // drop at 30000 is refused. One at 300000 refills the limit to 3, is granted, leaves 2 and
    // starts the next series.
    bool RestartBudget::TakeRestart(std::optional<int>* refilledFrom)
    {
        if (Current(refilledFrom) <= 0) return false;
        // The first restart of a series starts the refill's count.
        if (m_limit == c_limit) m_seriesStart = m_clock();
        --m_limit;
        return true;
    }

    std::unique_ptr<Utils::IVirtualDestroy> ExecPluginBridge(const PluginBridgeProf& prof)
    {
        prof.AssertValid();
        return std::make_unique<BridgeRunner>(prof);
    }

    std::pair<std::unique_ptr<SonorelControl::ISncTransp>, std::string> CreateEngineServer(
        CvLogV2::Log& parentLog, SonorelControl::ISncTranspEvents& events, const SonorelControl::TcpPeerCheck& check)
    {
        // Filled in by CreateTcpServerTransp; port 0 in the call leaves the choice to the system,
        // so the number is known only afterwards.
        CvNet::HostAddr addr;
        std::unique_ptr<SonorelControl::ISncTransp> transp =
            SonorelControl::CreateTcpServerTransp(parentLog, 0, events, &addr, check);
        return {std::move(transp), std::to_string(addr.Port())};
    }
}

namespace VdiCommon
{
    std::unique_ptr<Utils::IVirtualDestroy> RunTcpSocketTransport(const ChannelTransportFactory& createChannel)
    {
        CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Info, "Run TCP socket transport");
        // m_clock stays empty here, so the bridge falls back to SteadyMs.
        PluginBridge::PluginBridgeProf prof;
        prof.m_createChannel = createChannel;
        prof.m_createServer = &PluginBridge::CreateEngineServer;
        prof.m_launchClient = &PluginBridge::LaunchEngine;
        return PluginBridge::ExecPluginBridge(prof);
    }
}
