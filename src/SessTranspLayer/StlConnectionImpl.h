#pragma once

// One validated session with a peer over a packet link, as a table-driven state machine: a
// client opens sessions, keeps them alive with pings and reopens them after failures; a
// server accepts sessions, answers pings and watches for silence.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "SessTranspLayer/StlConnection.h"
#include "SessTranspLayer/StlPacket.h"
#include "Utils/Fsm.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimerEx.h"

namespace SessTranspLayer
{
    // A random number in 1 .. 0xFFFFFFFF from the process-wide generator.
    std::uint32_t StlRandom32();

    class StlConnectionImpl : public IStlTransport2Owner, public iCore::MsgObject
    {
    public:
        CVMETA_SMART_ENUM(St, stInitialCli, stInitialSrv, stWaitConnected, stConnected, stWaitDisc,
                          stWaitTranspCli);

        class EvBase : public Utils::FsmBaseEvent {};
        class EvConnectCmd : public EvBase {};
        class EvWaitTranspCmd : public EvBase {};
        class EvConnectPackCmd : public EvBase {};
        class EvConnected : public EvBase {};
        class EvDiscUserCmd : public EvBase {};
        class EvDiscPackCmd : public EvBase {};
        class EvDisconected : public EvBase {};
        class EvPing : public EvBase {};
        class EvPong : public EvBase {};

        class EvErr : public EvBase
        {
        public:
            explicit EvErr(DiscCause cause) : m_cause(cause) {}
            std::wstring ToString() const override
            {
                return Utils::AsciiToUnicode(fmt::format("EvErr cause: {}", m_cause.ToString()));
            }
            DiscCause m_cause;
        };

        class EvRxData : public EvBase
        {
        public:
            explicit EvRxData(const Utils::ByteArray& data) : m_data(data) {}
            Utils::ByteArray m_data;
        };

        struct Session
        {
            std::uint32_t m_sessionId = 0;
            std::uint16_t m_txNum = 0;
            // The number the next received packet must carry.
            std::uint16_t m_rxNum = 0;
            std::uint64_t m_peerSrcId = 0;
        };

        struct SessionEnv;

        StlConnectionImpl(const StlProfile& profile, const CvLogV2::Log& parentLog, IStl2Owner& owner,
                          IStlTransport& transport);
        ~StlConnectionImpl() override;

        StlConnectionImpl(const StlConnectionImpl&) = delete;
        StlConnectionImpl& operator=(const StlConnectionImpl&) = delete;

        // IStlTransport2Owner
        void OnConnected() override;
        void OnData(const Utils::ByteArray& data) override;
        void OnError(const std::wstring& text) override;

        // For the facade.
        void ConnectCmd();
        void DiscUserCmd();
        void SendData(const Utils::ByteArray& data);
        St GetState() const { return St(m_fsm->GetState()); }
        const StlStatistic& GetStatistic() const { return m_stat; }
        std::uint64_t SrcId() const { return m_srcId; }

        // The bound on one whole received session packet: well above the largest data a peer
        // sends in one packet, so that legitimate packets pass while a damaged size field
        // cannot make the parser buffer without limit.
        static constexpr std::uint32_t c_maxRxPacketSize = StlPacket::c_headerSize + 1024 * 1024;

    private:
        using Machine = Utils::Fsm<EvBase, St::EnumType>;

        void Dispatch(const EvBase& ev);
        template <class Ev>
        void PostEvent(const Ev& ev)
        {
            PutFunctor([this, ev] { Dispatch(ev); });
        }

        void AddClientTable();
        void AddServerTable();

        // Actions.
        void StartCliSession();
        void StartPinging();
        void AcceptSession();
        void AnswerPing();
        void StartSilenceWatchdog();
        void BeginDisconnect();
        void AnswerDisconnect();
        void FinishDisconnect();
        void DeliverData(const EvRxData& ev);
        void PostConnectedNotification();
        void CliRestartOrRetrySession(const EvErr& ev);
        void CloseSession(DiscCause cause);

        void SendCmd(StlCmd cmd, const Utils::ByteArray& data);
        void Transmit(const Utils::ByteArray& bytes);
        void StopAllTimers();

        void ProcessPacket(const StlPacket& p);
        bool CheckPacket(const StlPacket& p);
        bool SrvPrcInitialPacket(const StlPacket& p);
        bool CliPrcInitialPacket(const StlPacket& p);

        std::string StateName() const { return GetState().ToString(); }

        const StlProfile m_profile;
        const std::uint64_t m_srcId;
        IStl2Owner& m_owner;
        IStlTransport& m_transport;
        StlStatistic m_stat;
        std::unique_ptr<CvLogV2::Log> m_log;
        CvLogV2::Tag m_tagPacket;
        CvLogV2::Tag m_tagState;
        CvLogV2::Tag m_tagFsmEv;
        CvLogV2::Tag m_tagFsmWarning;
        CvLogV2::Tag m_tagFsmErr;
        std::unique_ptr<Machine> m_fsm;
        std::unique_ptr<Session> m_currSession;
        std::unique_ptr<SessionEnv> m_env;
    };
}
