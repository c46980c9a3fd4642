/*
 * Carries a session over a packet link and shows it to its user as an ISncTransp. Link events come
 * in through OnTransportEvent and OnDataRecv; the first connect builds a StlConnection for the
 * packet size the link reports. That session sends its packets through Send and hands received
 * data to ReceiveData, which passes it to m_events, while SendData goes the opposite way. The
 * link's marks (m_linkConnected, m_linkError) are kept apart from the session state in m_state,
 * since the session object is kept when the link is lost.
 */
#include "VdiCommon/SncAdapter.h"

#include <QString>
#include <fmt/format.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "SessTranspLayer/StlConnection.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace VdiCommon
{
    namespace
    {
        using SonorelControl::TranspState;
        using SonorelControl::TranspStateInfo;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        constexpr std::int32_t c_respTimeoutMs = 8000;
        constexpr std::int32_t c_pingPeriodMs = 12000;
        // Traces show the first bytes of a packet alone: the rest may carry SRTP keys of SDPs.
        constexpr unsigned c_packetDumpBytes = 16;
        constexpr int c_linkProbeDelayMs = 1000;

        std::string ElementText(const SessTranspLayer::StlStatistic::Element& e)
        {
            if (e.Empty()) return "N/A";
            const std::int64_t sum = e.Sum();
            // The Empty test above keeps a zero count out of this division. It rounds down: a sum
            // of 10 over a count of 3 gives 3.
            const auto avg = static_cast<int>(sum / static_cast<std::int64_t>(e.Count()));
            const QString pattern("%1%2");
            return fmt::format("count {}, total {}bytes, avg {}bytes", e.Count(),
                               Utils::SizeToString(sum, 1024, 1, pattern).toStdString(),
                               Utils::SizeToString(avg, 1024, 1, pattern).toStdString());
        }

        // Stands between three parties: its user calls ISncTransp, the session calls IStl2Owner
        // upwards and IStlTransport downwards, and the link calls ILowLevelTransportEvents.
        // Connected and OnTransportEvent thus tell of different layers: the first of the session,
        // the second of the link beneath it.
        class SncAdapter : public iCore::MsgObject,
                           public SonorelControl::ISncTransp,
                           public SessTranspLayer::IStl2Owner,
                           public SessTranspLayer::IStlTransport,
                           public ILowLevelTransportEvents
        {
        public:
            explicit SncAdapter(const SncAdapterEnv& env)
                : iCore::MsgObject(env.m_thread, CreatorOwns),
                  m_log(std::make_unique<CvLogV2::Log>(env.m_log, "SncAdapter")),
                  m_serverMode(env.m_serverMode),
                  m_events(env.m_events),
                  m_state(TranspState::Disconnected),
                  m_tagPacket(16, "packet")
            {
                ESS_ASSERT(m_events);
                ESS_ASSERT(env.m_createFn && "env.m_createFn");
                m_transport = env.m_createFn(LlEnvToCreate{env.m_thread, env.m_log, *this});
                if (!m_transport)
                {
                    m_log->Add(Tags().Info, "Cannot create low level transport");
                    SetState(TranspState::FatalError);
                    return;
                }
                m_log->Add(Tags().Info, "Starting low level transport");
                // Started only after m_transport is set, so that a session set up by an event from
                // inside Start can already send; Send drops packets while the pointer is empty.
                m_transport->Start();
            }

            ~SncAdapter() override
            {
                // The session goes without telling us; then the link it used.
                m_connection.reset();
                m_transport.reset();
            }

            // SonorelControl::ISncTransp

            void SendData(const Utils::ByteArray& data) override
            {
                // Nothing is queued here: data given before the session is connected is dropped
                // with a warning, and the caller gets no error back.
                if (!m_connection)
                {
                    m_log->Add(Tags().Warning, "Try to SendData to a ISncTransp that is not created");
                    return;
                }
                if (!m_connection->IsConnected())
                {
                    m_log->Add(Tags().Warning, "Try to SendData to a ISncTransp that in not connected state");
                    return;
                }
                m_connection->SendData(data);
            }

            TranspStateInfo GetState() const override
            {
                TranspStateInfo res = m_state;
                if (!m_connection) return res;
                const SessTranspLayer::StlStatistic st = m_connection->GetStatistic();
                res.m_details = Utils::Utf8ToUnicode(
                    fmt::format("max packet {} bytes; sessions {}; send {}; recv {}", st.m_maxPacketSize,
                                st.m_sessions, ElementText(st.m_send), ElementText(st.m_recv)));
                return res;
            }

            void Disconnect(bool restart) override
            {
                if (!m_connection)
                {
                    m_log->Add(Tags().Warning, "Try to Disconnect when there is no stlConnection");
                    return;
                }
                m_log->Add(Tags().Info, "Disconnect by command");
                // Recorded before the call because the session may report Disconnected from inside
                // it, and that is where the request is read.
                m_restartRequest = restart;
                m_connection->Disconnect();
            }

            // SessTranspLayer::IStl2Owner

            void Connected(std::uint64_t srcId) override
            {
                m_log->Add(Tags().Info, "Connected: {0:#x}", srcId);
                SetState(TranspState::Connected);
            }

            void ReceiveData(const Utils::ByteArray& data, std::uint64_t srcId) override
            {
                m_log->Add(Tags().Info, "ReceiveData, size: {}, id: {:#x}", data.Size(), srcId);
                m_events->OnRecvData(data);
            }

            void Disconnected(SessTranspLayer::DiscCause cause, std::uint64_t srcId) override
            {
                m_log->Add(Tags().Info, "Disconnected: {:#x}, cause: {}", srcId, cause.ToString());
                SetState(TranspState::Disconnected);
                // The request is used up below, so one Disconnect(true) gives one reconnect. A
                // session lost for another reason finds false here and is not told to connect
                // again.
                if (!m_restartRequest) return;
                m_restartRequest = false;
                m_log->Add(Tags().Info, "Trying to reconnect");
                // Not from inside the connection's own call.
                PutFunctor([this] {
                    if (m_connection) m_connection->Connect();
                });
            }

            // SessTranspLayer::IStlTransport

            bool IsConnected() override { return m_linkConnected && !m_linkError; }

            void SetUser(SessTranspLayer::IStlTransport2Owner* pUser) override
            {
                // One session at a time may use the link. SetupStlConnection clears the pointer
                // before it builds the next one, or this would fire.
                ESS_ASSERT(m_pIStlTransp2Owner == nullptr && "!IsStlTransport2OwnerSet()");
                m_pIStlTransp2Owner = pUser;
            }

            void Send(const Utils::ByteArray& data) override
            {
                ESS_ASSERT(!data.IsNull());
                ESS_ASSERT(!data.IsEmpty());
                ESS_ASSERT(data.Size() <= m_maxPacketSize);
                if (m_log->Active(m_tagPacket))
                    m_log->Add(m_tagPacket, "Packet to send [{}] {{ {} }}", data.Size(),
                               data.ToString(c_packetDumpBytes));
                Utils::ByteArray copy(m_maxPacketSize);
                copy.Append(data, false);
                if (!m_transport) return;
                // The callback holds its own copy of the packet, so that OnSendPacketRes can show
                // it in the trace even when the result arrives after the caller's data is gone.
                m_transport->SendPacket(copy, [this, copy](const SendDataRes& res) { OnSendPacketRes(res, copy); });
            }

            // ILowLevelTransportEvents

            void OnTransportEvent(bool connected, unsigned maxSize) override
            {
                m_log->Add(Tags().Info, "LL transport event {}, maxPackSz: {}", connected ? "EvTrConn" : "EvTrDisc",
                           maxSize);
                if (connected == m_linkConnected)
                {
                    m_log->Add(Tags().Warning, "Double LL transport event!");
                    return;
                }
                m_linkConnected = connected;
                // Must come before the test for a user below: a new session gets its chance to
                // register through SetUser here, and without that the connect event would be lost.
                if (connected) SetupStlConnection(maxSize);
                if (m_pIStlTransp2Owner == nullptr)
                {
                    m_log->Add(Tags().Error, "IStlTransportOwner not set. Low level transport event is lost");
                    return;
                }
                if (connected)
                {
                    m_pIStlTransp2Owner->OnConnected();
                    return;
                }
                m_pIStlTransp2Owner->OnError(L"SncLowLevelTransportEvents disc");
                m_linkError = true;
            }

            void OnDataRecv(const Utils::ByteArray& data) override
            {
                if (data.IsNull() || data.IsEmpty())
                {
                    m_log->Add(Tags().Warning, "OnDataRecv ignored, data is empty");
                    return;
                }
                if (m_log->Active(m_tagPacket))
                    m_log->Add(m_tagPacket, "Packet received [{}] {{ {} }}", data.Size(),
                               data.ToString(c_packetDumpBytes));
                if (m_pIStlTransp2Owner == nullptr)
                {
                    m_log->Add(Tags().Warning, "OnDataRecv ignored, m_pIStlTransp2Owner = 0");
                    return;
                }
                m_pIStlTransp2Owner->OnData(data);
            }

        private:
            void SetState(TranspState state)
            {
                if (state == m_state.m_state) return;
                m_log->Add(Tags().Info, "State changed from: {}, to: {}", m_state.m_state.ToString(), state.ToString());
                // Stored before the notice: a receiver such as the Bridge calls GetState from
                // inside OnStateChanged and has to see the new state.
                m_state.m_state = state;
                m_state.m_reason = Utils::Utf8ToUnicode(state.ToString());
                m_events->OnStateChanged();
            }

            void SetupStlConnection(unsigned maxPackSize)
            {
                // Zero is the value m_maxPacketSize has before the first setup, so a link
                // reporting 0 would be taken for unchanged below and get no session.
                ESS_ASSERT(maxPackSize > 0);
                // A link that returns with the same size finds its session still there. For
                // example, 1024, a loss and 1024 again keeps the StlConnection; 2048 the second
                // time replaces it, because the size is part of the profile it was built with.
                if (maxPackSize == m_maxPacketSize)
                {
                    m_log->Add(Tags().Info, "SetupStlConnection ignored because packet size is not changed");
                    return;
                }
                m_log->Add(Tags().Info, "Init StlConnection on {}, maxPacketSize: {}, respTimeout: {}",
                           m_serverMode ? "Server" : "Client", maxPackSize, c_respTimeoutMs);
                m_pIStlTransp2Owner = nullptr;
                SessTranspLayer::StlProfile profile;
                profile.m_mode = m_serverMode ? 0 : 1;
                profile.m_maxPacketSize = maxPackSize;
                profile.m_responseTimeoutMs = c_respTimeoutMs;
                profile.m_pingPeriodMs = c_pingPeriodMs;
                // Set before the session is built, as Send checks packets against it and the
                // session may send as soon as it exists.
                m_maxPacketSize = maxPackSize;
                auto next = std::make_unique<SessTranspLayer::StlConnection>(profile, *m_log, *this, *this);
                m_connection = std::move(next);
            }

            // Sorts three results. Failed is reported to the session, marks the link bad and
            // starts the probe. RemoteNotReady leaves the mark as it was and is not passed on.
            // Anything else shows that the link works and clears the mark.
            void OnSendPacketRes(const SendDataRes& res, const Utils::ByteArray& packet)
            {
                if (m_log->Active(m_tagPacket))
                    m_log->Add(m_tagPacket, "OnSendPacketRes '{}' packet [{}] {{ {} }}", res.ToString(), packet.Size(),
                               packet.ToString(c_packetDumpBytes));
                if (res == SendDataRes(SendDataRes::Failed))
                {
                    if (m_pIStlTransp2Owner != nullptr)
                        m_pIStlTransp2Owner->OnError(L"Unrecoverable ll-transport error.");
                    m_linkError = true;
                    ScheduleLinkProbe();
                    return;
                }
                if (res == SendDataRes(SendDataRes::RemoteNotReady))
                {
                    if (m_log->Active(m_tagPacket)) m_log->Add(m_tagPacket, "Remote side couldn't retrieve the packet");
                    return;
                }
                if (m_linkError) m_log->Add(Tags().Info, "Link carries again after a failed write");
                m_linkError = false;
            }

            // A failed write leaves the session waiting for the link, and a channel that stays
            // open never announces itself again: so the link is offered to the session once
            // more after a pause. Its first write that goes through clears the error mark; one
            // that fails again pauses again.
            void ScheduleLinkProbe()
            {
                // Several writes can fail within one pause; the first sets the timer and the rest
                // add none, so the session gets one offer.
                if (m_probeScheduled) return;
                m_probeScheduled = true;
                RunDelayed(
                    [this] {
                        // Cleared before the offer, so that a write failing inside OnConnected can
                        // plan the next try: after a failure at 0 ms the link is offered at about
                        // 1000 and, if that fails at once, at about 2000.
                        m_probeScheduled = false;
                        if (!m_linkConnected || m_pIStlTransp2Owner == nullptr) return;
                        m_log->Add(Tags().Info, "Offering the link to the session again after a failed write");
                        m_pIStlTransp2Owner->OnConnected();
                    },
                    c_linkProbeDelayMs, false);
            }

            std::unique_ptr<CvLogV2::Log> m_log;
            bool m_serverMode;
            SonorelControl::ISncTranspEvents* m_events;
            TranspStateInfo m_state;
            std::unique_ptr<ILowLevelTransport> m_transport;
            std::unique_ptr<SessTranspLayer::StlConnection> m_connection;
            // 0 until the first session is set up; afterwards the size that session was built
            // with.
            unsigned m_maxPacketSize = 0;
            SessTranspLayer::IStlTransport2Owner* m_pIStlTransp2Owner = nullptr;
            bool m_linkConnected = false;
            // Set by a failed write or a lost link, and cleared only by a write that succeeds.
            // While it is set, IsConnected answers false.
            bool m_linkError = false;
            bool m_restartRequest = false;
            bool m_probeScheduled = false;
            CvLogV2::Tag m_tagPacket;
        };
    }

    std::unique_ptr<SonorelControl::ISncTransp> CreateSncAdapter(const SncAdapterEnv& env)
    {
        // The adapter binds itself to env.m_thread as a message object, so it has to be made in
        // that thread's context.
        env.m_thread.AssertContext();
        return std::make_unique<SncAdapter>(env);
    }
}
