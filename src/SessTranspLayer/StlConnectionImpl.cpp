/*
 * Runs one end of a packet session, client or server, as a state machine driven by link reports,
 * received packets, user commands and timers. Link bytes pass through the serializer to
 * ProcessPacket, which checks ids and packet number against the current session before it
 * dispatches an event; the table's action then answers, delivers data or closes. Outgoing commands
 * leave through SendCmd, which numbers them and starts a timer if an answer is due. CloseSession
 * ends the session, its timers and buffered bytes together and tells the owner. After an error a
 * client tries again, while a server waits for the next cmdConnect.
 */
#include "SessTranspLayer/StlConnectionImpl.h"

#include <mutex>

#include "ESS/Assert.h"
#include "Utils/Random.h"
#include "iCore/MsgThread.h"
#include "iCore/TickSource.h"

namespace SessTranspLayer
{
    namespace
    {
        // Ids serve to tell sessions and peers apart, not to authenticate them.
        struct RandomSource
        {
            std::mutex m_mutex;
            Utils::Random m_gen{iCore::MonotonicTickSource().GetTickCount()};

            // The caller holds m_mutex. Ids must not be 0: both sides refuse a zero source id in
            // the first packet, and the client a zero session id as well.
            std::uint32_t Next32Locked() { return m_gen.Next(0xFFFFFFFFu) + 1; }
        };

        RandomSource& Rnd()
        {
            static RandomSource s;
            return s;
        }

        std::uint64_t MakeSrcId()
        {
            RandomSource& r = Rnd();
            std::lock_guard<std::mutex> lock(r.m_mutex);
            // The factors are widened first, so the product of two 32-bit values fits in 64 bits
            // and does not wrap.
            const std::uint64_t a = r.Next32Locked();
            const std::uint64_t b = r.Next32Locked();
            return a * b;
        }

        const CvLogV2::LegacyTags& Shared() { return CvLogV2::LegacyTags::Instance(); }
    }

    std::uint32_t StlRandom32()
    {
        RandomSource& r = Rnd();
        std::lock_guard<std::mutex> lock(r.m_mutex);
        return r.Next32Locked();
    }

    // Timers and receive buffer of the connection. It outlives single sessions: CloseSession stops
    // the timers and clears the buffer, and the next session uses them again.
    struct StlConnectionImpl::SessionEnv
    {
        SessionEnv(iCore::MsgThread& thread, std::int32_t responseTimeoutMs)
            : m_responseTimeoutMs(responseTimeoutMs),
              m_keepAlive(thread),
              m_serializer(c_maxRxPacketSize)
        {
            m_awaited[StlCmd::cmdConnect] = StlCmd::cmdConnected;
            m_awaited[StlCmd::cmdPing] = StlCmd::cmdPong;
            m_awaited[StlCmd::cmdDisc] = StlCmd::cmdDisconnected;
            for (const auto& a : m_awaited) m_rspTimers[a.second].reset(new iCore::MsgTimerEx(thread));
        }

        // The response timer awaiting cmd, or null.
        iCore::MsgTimerEx* RspTimer(int cmd)
        {
            // find leaves the map unchanged. ProcessPacket also asks for commands without a timer,
            // such as cmdData, and operator[] would add null entries that StopAllTimers then
            // dereferences.
            auto it = m_rspTimers.find(cmd);
            return it == m_rspTimers.end() ? nullptr : it->second.get();
        }

        const std::int32_t m_responseTimeoutMs;
        iCore::MsgTimerEx m_keepAlive;
        // Sent command -> the command that answers it.
        std::map<int, int> m_awaited;
        // Keyed by the awaited command.
        std::map<int, std::unique_ptr<iCore::MsgTimerEx>> m_rspTimers;
        StlPacketSerializer m_serializer;
    };

    StlConnectionImpl::StlConnectionImpl(const StlProfile& profile, const CvLogV2::Log& parentLog,
                                         IStl2Owner& owner, IStlTransport& transport)
        : iCore::MsgObject(CreatorOwns),
          m_profile(profile),
          m_srcId(MakeSrcId()),
          m_owner(owner),
          m_transport(transport),
          m_tagPacket(16, "packet"),
          m_tagState(16, "state"),
          m_tagFsmEv(16, "FsmEv"),
          m_tagFsmWarning(16, "FsmWarning"),
          m_tagFsmErr(16, "FsmErr")
    {
        // A zero size would make splitting an outgoing packet endless.
        ESS_ASSERT(m_profile.m_maxPacketSize > 0);

        m_stat.m_maxPacketSize = m_profile.m_maxPacketSize;
        m_log.reset(new CvLogV2::Log(parentLog, m_profile.IsClientMode() ? "StlClient" : "StlServer"));

        const St::EnumType initial = m_profile.IsClientMode() ? St::stInitialCli : St::stInitialSrv;
        m_fsm.reset(new Machine(
            initial, false,
            [this](St::EnumType prev, St::EnumType next) {
                // The texts are made only for a trace that is on: this runs at every event.
                if (m_log->Active(m_tagState))
                    m_log->Add(m_tagState, "Change state: {}->{}", St(prev).ToString(), St(next).ToString());
            },
            [this](const EvBase& ev) {
                if (m_log->Active(m_tagFsmWarning))
                    m_log->Add(m_tagFsmWarning, L"No transition for {} in state {}", ev.ToString(), StateName());
            }));

        m_env.reset(new SessionEnv(getMsgThread(), m_profile.m_responseTimeoutMs));
        // The link may report from here on, so the log, the machine and m_env, which its callbacks
        // use, are built first.
        m_transport.SetUser(this);

        if (m_profile.IsClientMode()) AddClientTable();
        else AddServerTable();

        m_log->Add(Shared().Info, "SrcId = {}", m_srcId);

        // A server gets no start event; it rests in stInitialSrv until a cmdConnect packet
        // arrives.
        if (m_profile.IsClientMode())
        {
            if (m_transport.IsConnected()) PostEvent(EvConnectCmd());
            else PostEvent(EvWaitTranspCmd());
        }
    }

    StlConnectionImpl::~StlConnectionImpl()
    {
        // m_env goes before m_fsm because its timer callbacks dispatch into the machine.
        m_currSession.reset();
        m_env.reset();
        m_fsm.reset();
    }

    void StlConnectionImpl::AddClientTable()
    {
        using S = St;
        const auto same = Utils::FsmSpecState::_SameState_;
        Machine& f = *m_fsm;
        f.Add<EvConnectCmd>(S::stInitialCli, S::stWaitConnected, [this](const EvConnectCmd&) { StartCliSession(); });
        f.Add<EvWaitTranspCmd>(S::stInitialCli, S::stWaitTranspCli, [](const EvWaitTranspCmd&) {});
        f.Add<EvConnectCmd>(S::stWaitTranspCli, S::stWaitConnected, [this](const EvConnectCmd&) { StartCliSession(); });
        f.Add<EvConnected>(S::stWaitConnected, S::stConnected, [this](const EvConnected&) { StartPinging(); });
        // Nothing is left to do, since ProcessPacket has already stopped the pong timer; the row
        // keeps a pong from being logged as an event without transition.
        f.Add<EvPong>(S::stConnected, same, [](const EvPong&) {});
        f.Add<EvDiscUserCmd>(S::stConnected, S::stWaitDisc, [this](const EvDiscUserCmd&) { BeginDisconnect(); });
        f.Add<EvDiscPackCmd>(S::stConnected, S::stInitialCli, [this](const EvDiscPackCmd&) { AnswerDisconnect(); });
        f.Add<EvRxData>(S::stConnected, same, [this](const EvRxData& ev) { DeliverData(ev); });
        f.Add<EvDisconected>(S::stWaitDisc, S::stInitialCli, [this](const EvDisconected&) { FinishDisconnect(); });
        f.Add<EvErr>(Utils::FsmSpecState::_AnyState_, Utils::FsmSpecState::_DynamicState_,
                     [this](const EvErr& ev) { CliRestartOrRetrySession(ev); });
    }

    void StlConnectionImpl::AddServerTable()
    {
        using S = St;
        const auto same = Utils::FsmSpecState::_SameState_;
        Machine& f = *m_fsm;
        f.Add<EvConnectPackCmd>(S::stInitialSrv, S::stConnected, [this](const EvConnectPackCmd&) { AcceptSession(); });
        f.Add<EvDiscPackCmd>(S::stConnected, S::stInitialSrv, [this](const EvDiscPackCmd&) { AnswerDisconnect(); });
        f.Add<EvDiscUserCmd>(S::stConnected, S::stWaitDisc, [this](const EvDiscUserCmd&) { BeginDisconnect(); });
        f.Add<EvPing>(S::stConnected, same, [this](const EvPing&) { AnswerPing(); });
        f.Add<EvRxData>(S::stConnected, same, [this](const EvRxData& ev) { DeliverData(ev); });
        f.Add<EvDisconected>(S::stWaitDisc, S::stInitialSrv, [this](const EvDisconected&) { FinishDisconnect(); });
        f.Add<EvErr>(Utils::FsmSpecState::_AnyState_, S::stInitialSrv,
                     [this](const EvErr& ev) { CloseSession(ev.m_cause); });
    }

    void StlConnectionImpl::Dispatch(const EvBase& ev)
    {
        if (m_log->Active(m_tagFsmEv)) m_log->Add(m_tagFsmEv, L"{} in state {}", ev.ToString(), StateName());
        m_fsm->DoEvent(ev, Utils::FsmTable(0));
    }

    // ---- link events

    void StlConnectionImpl::OnConnected()
    {
        m_log->Add(m_tagFsmEv, "Transport connected.");
        PostEvent(EvConnectCmd());
    }

    void StlConnectionImpl::OnError(const std::wstring& text)
    {
        m_log->Add(m_tagFsmEv, L"Transport OnError with cause {}", text);
        PostEvent(EvErr(DiscCause::dcTranspErr));
    }

    void StlConnectionImpl::OnData(const Utils::ByteArray& data)
    {
        m_stat.m_recv.Add(static_cast<int>(data.Size()));
        // Every packet the chunk completes is taken now: one left in the buffer would wait for
        // the next chunk, and a pong kept back that way ends a healthy session.
        StlPacketSerializer& s = m_env->m_serializer;
        // s remains valid when a packet ends the session, because CloseSession clears the
        // serializer in place.
        for (auto p = s.ProcessData(data); p; p = s.TakePacket()) ProcessPacket(*p);
    }

    void StlConnectionImpl::ProcessPacket(const StlPacket& p)
    {
        if (m_log->Active(m_tagPacket)) m_log->Add(m_tagPacket, "Rx: {}", p.ToString());
        if (!CheckPacket(p)) return;

        ++m_currSession->m_rxNum;
        // The packet may be the answer a timer waits for; left running, that timer would end the
        // session with dcRspTimeout.
        if (iCore::MsgTimerEx* t = m_env->RspTimer(p.m_cmd)) t->Stop();

        switch (p.m_cmd)
        {
        case StlCmd::cmdConnect: Dispatch(EvConnectPackCmd()); break;
        case StlCmd::cmdConnected: Dispatch(EvConnected()); break;
        case StlCmd::cmdDisc: Dispatch(EvDiscPackCmd()); break;
        case StlCmd::cmdDisconnected: Dispatch(EvDisconected()); break;
        case StlCmd::cmdPing: Dispatch(EvPing()); break;
        case StlCmd::cmdPong: Dispatch(EvPong()); break;
        case StlCmd::cmdData: Dispatch(EvRxData(p.m_data)); break;
        default: break;
        }
    }

    // Decides whether p belongs to the session, and creates or completes the session from the
    // first packet. On false p goes no further; an error has then possibly been dispatched and the
    // session deleted, so neither the caller nor the code after a Dispatch here may touch it.
    bool StlConnectionImpl::CheckPacket(const StlPacket& p)
    {
        const St::EnumType state = m_fsm->GetState();

        if (state == St::stInitialSrv)
        {
            if (p.m_cmd != StlCmd::cmdConnect) return false;
            // Created before the check because SrvPrcInitialPacket fills it in; a refused packet
            // leads through EvErr to CloseSession, which removes it.
            m_currSession.reset(new Session());
            ++m_stat.m_sessions;
            return SrvPrcInitialPacket(p);
        }

        if (state == St::stWaitConnected)
        {
            if (p.m_cmd != StlCmd::cmdConnected)
            {
                m_log->Add(m_tagFsmWarning, "Wrong type of initial packet {}", p.CmdText());
                return false;
            }
            return CliPrcInitialPacket(p);
        }

        if (!m_currSession)
        {
            m_log->Add(Shared().Warning,
                       "Unexpected packet without curr session. Packet ignored. Rx: {} State: {}", p.ToString(),
                       StateName());
            return false;
        }

        Session& s = *m_currSession;
        if (p.m_sessionId != s.m_sessionId)
        {
            m_log->Add(m_tagFsmErr, "Unexpected session id {}", p.m_sessionId);
            // A client opening a new session while this server still holds the old one.
            if (m_profile.m_mode == 0 && p.m_cmd == StlCmd::cmdConnect) Dispatch(EvErr(DiscCause::dcWrongHeader));
            // A cmdConnect that ended the old session is itself dropped here; the client sends it
            // again after its response time-out and then finds stInitialSrv.
            return false;
        }
        if (p.m_srcId != s.m_peerSrcId)
        {
            m_log->Add(m_tagFsmErr, "Unexpected source id {}", p.m_srcId);
            Dispatch(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        // Numbers must follow without gap or repeat: if 5 is due and 6 arrives, the session ends.
        if (p.m_packetNum != s.m_rxNum)
        {
            m_log->Add(m_tagFsmErr, "Wrong packet num {}", p.m_packetNum);
            Dispatch(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        return true;
    }

    bool StlConnectionImpl::SrvPrcInitialPacket(const StlPacket& p)
    {
        ESS_ASSERT(m_currSession);
        if (p.m_srcId == 0)
        {
            Dispatch(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        m_log->Add(m_tagFsmEv, "Setup session: {} with dst {}", p.m_sessionId, p.m_srcId);
        m_currSession->m_sessionId = p.m_sessionId;
        m_currSession->m_peerSrcId = p.m_srcId;
        // Taken over instead of required to be 0, because a client that repeats cmdConnect in the
        // same session sends it with a higher number.
        m_currSession->m_rxNum = p.m_packetNum;
        return true;
    }

    bool StlConnectionImpl::CliPrcInitialPacket(const StlPacket& p)
    {
        ESS_ASSERT(m_currSession);
        // The number must be 0 because, unlike on the server, m_rxNum is not set from the packet.
        if (p.m_packetNum != 0 || p.m_sessionId == 0 || p.m_srcId == 0)
        {
            Dispatch(EvErr(DiscCause::dcWrongHeader));
            return false;
        }
        m_log->Add(m_tagFsmEv, "Setup session: {} with dst {}", p.m_sessionId, p.m_srcId);
        m_currSession->m_sessionId = p.m_sessionId;
        m_currSession->m_peerSrcId = p.m_srcId;
        return true;
    }

    // ---- commands of the facade

    void StlConnectionImpl::ConnectCmd() { Dispatch(EvConnectCmd()); }

    void StlConnectionImpl::DiscUserCmd() { Dispatch(EvDiscUserCmd()); }

    void StlConnectionImpl::SendData(const Utils::ByteArray& data)
    {
        if (m_fsm->GetState() != St::stConnected)
        {
            m_log->Add(Shared().Warning, "User try Send data in state {}. Ignore.", StateName());
            return;
        }
        m_log->Add(m_tagFsmEv, "User SendData size {}", data.Size());
        SendCmd(StlCmd::cmdData, data);
    }

    // ---- actions

    void StlConnectionImpl::StartCliSession()
    {
        ESS_ASSERT(!m_currSession);
        m_currSession.reset(new Session());
        ++m_stat.m_sessions;
        m_currSession->m_sessionId = StlRandom32();
        m_log->Add(Shared().Info, "Start new session with id={}", m_currSession->m_sessionId);
        SendCmd(StlCmd::cmdConnect, Utils::ByteArray());
    }

    void StlConnectionImpl::StartPinging()
    {
        m_log->Add(m_tagFsmEv, "Start ping {}ms", m_profile.m_pingPeriodMs);
        // Each ping starts the cmdPong timer in SendCmd. The response time-out has to stay below
        // the ping period, as 8000 and 12000 do, or the next ping starts that timer anew before it
        // can run out.
        m_env->m_keepAlive.Start([this] { SendCmd(StlCmd::cmdPing, Utils::ByteArray()); }, m_profile.m_pingPeriodMs,
                                 true);
        PostConnectedNotification();
    }

    void StlConnectionImpl::AcceptSession()
    {
        SendCmd(StlCmd::cmdConnected, Utils::ByteArray());
        StartSilenceWatchdog();
        PostConnectedNotification();
    }

    void StlConnectionImpl::AnswerPing()
    {
        SendCmd(StlCmd::cmdPong, Utils::ByteArray());
        // In a running session only a ping restarts the limit; data from the client does not.
        StartSilenceWatchdog();
    }

    // Uses the same timer that sends the pings on a client. With the default profile the limit is
    // 12000 + 8000 = 20000 ms, a ping period plus the time allowed for an answer.
    void StlConnectionImpl::StartSilenceWatchdog()
    {
        m_env->m_keepAlive.Start(
            [this] {
                m_log->Add(m_tagFsmWarning, "RxPing timeout");
                Dispatch(EvErr(DiscCause::dcRspTimeout));
            },
            m_profile.m_pingPeriodMs + m_profile.m_responseTimeoutMs, false);
    }

    void StlConnectionImpl::BeginDisconnect()
    {
        m_log->Add(m_tagFsmEv, "Begin Disc flow");
        // The session stays open in stWaitDisc until cmdDisconnected arrives or an error such as
        // the response time-out ends it.
        SendCmd(StlCmd::cmdDisc, Utils::ByteArray());
    }

    void StlConnectionImpl::AnswerDisconnect()
    {
        // Must precede CloseSession, which deletes the session that SendCmd needs for id and
        // number.
        SendCmd(StlCmd::cmdDisconnected, Utils::ByteArray());
        CloseSession(DiscCause::dcDiscRemote);
    }

    void StlConnectionImpl::FinishDisconnect()
    {
        // The check relies on the machine still reporting the old state while an action runs.
        if (m_fsm->GetState() == St::stWaitDisc) CloseSession(DiscCause::dcDiscByUser);
    }

    void StlConnectionImpl::DeliverData(const EvRxData& ev) { m_owner.ReceiveData(ev.m_data, m_srcId); }

    void StlConnectionImpl::PostConnectedNotification()
    {
        // Deferred until the transition to stConnected is complete; if the owner were called
        // within the action, its SendData would still see the old state and be dropped.
        PutFunctor([this] {
            m_log->Add(Shared().Info, "Session Connected");
            m_owner.Connected(m_srcId);
        });
    }

    void StlConnectionImpl::CliRestartOrRetrySession(const EvErr& ev)
    {
        ESS_ASSERT(m_profile.IsClientMode());

        // Posted, not dispatched, because this runs inside an action and the event is meant to
        // find stInitialCli, set at the end. After a link failure the client waits for OnConnected
        // instead of connecting at once.
        if (ev.m_cause == DiscCause::dcTranspErr) PostEvent(EvWaitTranspCmd());
        else PostEvent(EvConnectCmd());

        if (ev.m_cause == DiscCause::dcRspTimeout && m_fsm->GetState() == St::stWaitConnected)
        {
            m_log->Add(m_tagFsmEv, "Connection timeout. Try connect again.");
            // Same session, next packet number; the owner is not told of a retry.
            SendCmd(StlCmd::cmdConnect, Utils::ByteArray());
            return;
        }

        m_log->Add(m_tagFsmEv, "Restart new session. Try connect again.");
        CloseSession(ev.m_cause);
        // Needed because the table row leaves the next state to this action and CloseSession does
        // not set it.
        m_fsm->SetState(St::stInitialCli);
    }

    // Common end of a session for both roles. The owner is told last, when nothing of the session
    // is left, and also after an attempt that never reached Connected.
    void StlConnectionImpl::CloseSession(DiscCause cause)
    {
        m_log->Add(Shared().Info, L"Close session: {}", cause.ToString());
        // A timer left running would send its time-out into the next session.
        StopAllTimers();
        // Part of a packet from the old session would spoil the parsing of the next one.
        m_env->m_serializer.Clear();
        m_currSession.reset();
        m_owner.Disconnected(cause, m_srcId);
    }

    void StlConnectionImpl::StopAllTimers()
    {
        m_env->m_keepAlive.Stop();
        for (auto& t : m_env->m_rspTimers) t.second->Stop();
    }

    // ---- sending

    void StlConnectionImpl::SendCmd(StlCmd cmd, const Utils::ByteArray& data)
    {
        ESS_ASSERT(m_currSession);
        Session& s = *m_currSession;
        const std::uint16_t num = s.m_txNum++;

        const StlPacket p(m_srcId, s.m_sessionId, num, cmd, data);
        if (m_log->Active(m_tagPacket)) m_log->Add(m_tagPacket, "Tx: {}", p.ToString());
        Transmit(StlPacketSerializer::Serialize(p));

        // Only cmdConnect, cmdPing and cmdDisc have an entry here, so data and answers start no
        // timer. A time-out comes back as EvErr, on which a client retries or restarts and a
        // server closes.
        auto it = m_env->m_awaited.find(cmd.CastToInt());
        if (it == m_env->m_awaited.end()) return;
        m_env->RspTimer(it->second)->Start([this] { Dispatch(EvErr(DiscCause::dcRspTimeout)); },
                                          m_env->m_responseTimeoutMs, false);
    }

    void StlConnectionImpl::Transmit(const Utils::ByteArray& bytes)
    {
        m_stat.m_send.Add(static_cast<int>(bytes.Size()));
        const std::uint32_t max = m_profile.m_maxPacketSize;
        if (bytes.Size() <= max)
        {
            m_transport.Send(bytes);
            return;
        }
        // Splits by size alone: 4000 bytes with a maximum of 1600 go out as 1600, 1600 and 800.
        // The pieces get no header of their own, so the receiver has to join them in order.
        for (std::uint32_t off = 0; off < bytes.Size(); off += max)
        {
            const std::uint32_t n = std::min<std::uint32_t>(max, bytes.Size() - off);
            m_transport.Send(Utils::ByteArray(bytes.Data() + off, n));
        }
    }
}
