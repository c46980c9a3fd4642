// "SharedMemTranspTest": a developer check of the shared-memory transport with the protocol
// endpoint on top. Two processes run it on one segment name, one as server and one as
// client; each sends numbered packets of random size at random intervals and checks that the
// other's arrive in order. It ends on a key press, on a packet out of sequence, or when the
// connection leaves the connected state.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <QString>
#include <fmt/format.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvMeta/CvMetaInfo.h"
#include "CvMeta/CvMetaObject.h"
#include "ESS/Exceptions.h"
#include "Utils/Console.h"
#include "QtSharedMemTransp/SharedMemTransp.h"
#include "SnProtocol/SnCommand.h"
#include "SnProtocol/SnPacket.h"
#include "SnProtocol/SnProto.h"
#include "Utils/AppEntry.h"
#include "Utils/ByteArray.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/Random.h"
#include "Utils/StatisticElement.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/ThreadRunner.h"

namespace
{
    using namespace QtSharedMemTransp;

    // Flushes after each line, because stdout may be block-buffered when redirected and a line
    // could otherwise appear long after the event it reports.
    void PrintLine(const std::string& line)
    {
        std::fputs(line.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }

    // The one packet type of the test, registered in both command lists, so either side sends and
    // receives the same thing. The number proves the order; the payload supplies bulk.
    struct TestPacket : CvMeta::ObjectBaseCached<CvMeta::DefaultMetaCache>
    {
        std::int32_t m_packetNum;
        Utils::ByteArray m_payload;

        // Neither field has an initializer here, so their starting values are left to the base's
        // Clear().
        TestPacket() { Clear(); }

        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_packetNum);
            CVMETA_FIELD(m_payload);
            CVMETA_INFO_END();
        }
    };

    // Command lists are not copyable already.
    class RequestList : public SnProtocol::CommandList
    {
    public:
        RequestList() : SnProtocol::CommandList(true) { Add<TestPacket>(false); }
    };

    class RespList : public SnProtocol::CommandList
    {
    public:
        RespList() : SnProtocol::CommandList(false) { Add<TestPacket>(false); }
    };

    using Proto = SnProtocol::SnProto<1, RequestList, RespList>;
    using Stat = Utils::StatisticElement<int, long long, unsigned int>;

    // Formats one direction's totals. Each Add records one packet's payload size, so Count is the
    // number of packets and Sum their bytes; an element with no entries is answered separately.
    std::string StatText(const Stat& stat)
    {
        if (stat.Empty()) return "(empty)";
        return fmt::format("packets {}, size {}", stat.Count(),
                           Utils::SizeToString(stat.Sum(), 1024, 1, QStringLiteral("%1%2")).toStdString());
    }

    // One end of the check, living on the message thread. The state Connected starts a burst, the
    // burst fills the transport's queue, and SendBuffEmpty schedules the next burst, so sending
    // paces itself by how fast the peer empties the ring.
    class Test : public iCore::MsgObject
    {
    public:
        Test(iCore::MsgThread& thread, bool isServer, const std::wstring& name)
            : MsgObject(thread, ThreadOwns),
              m_log(CvLogV2::GetRootLog(), "Test"),
              m_isServer(isServer),
              m_proto(isServer, m_log, [this](const Utils::ByteArray& data) { SendBytes(data); },
                      [this](const SnProtocol::Packet& packet) { return OnPacket(packet); }),
              m_random(isServer ? 1 : 10)
        {
            const EventFn eventFn = [this](const Event::Variant& e) { OnEvent(e); };
            if (m_isServer)
            {
                ServerProfile profile(name, eventFn);
                // The limit is a multiple of the write ring's size: 32 * 4096 = 131072 bytes. Six
                // packets of the largest payload, 6144 bytes, make 36864, so a whole burst can
                // wait here although a single large packet already exceeds the ring.
                profile.m_sendQueueFactor = 32.0;
                profile.m_srvToCliSize = 4096;
                profile.m_cliToSrvSize = 4096;
                m_transp = CreateServer(profile);
            }
            else
            {
                ClientProfile profile(name, eventFn);
                // Only the queue factor is set on this side; the client profile has no ring sizes,
                // since those stand in the segment's header.
                profile.m_sendQueueFactor = 32.0;
                m_transp = CreateClient(profile);
            }
            RunDelayed([this] { PrintStat(); }, 15000, true);
            RunDelayed([this] { PollKey(); }, 1000, true);
        }

    private:
        // Merely requests the end of the message thread. The caller runs on afterwards, so code
        // behind a Stop() call must still leave the object consistent.
        void Stop() { getMsgThread().RequestStop(); }

        void PollKey()
        {
            if (Platform::PollKey() > 0) Stop();
        }

        void PrintStat() { PrintLine(fmt::format("recv {}; send {}", StatText(m_recvStat), StatText(m_sendStat))); }

        void OnEvent(const Event::Variant& e)
        {
            // The pointer form of boost::get yields null when the variant holds another type, so
            // the chain tests the alternatives in turn, and Event::None falls through without
            // effect.
            if (boost::get<Event::StateChanged>(&e))
            {
                const StateInfo info = m_transp->GetState();
                std::string line = std::string("state: ") + StateName(info.m_state);
                if (!info.m_reason.empty()) line += "; " + Utils::UnicodeToUtf8(info.m_reason);
                PrintLine(line);
                // Any state other than Connected ends the run; there is no attempt to reconnect.
                if (info.m_state == State::Connected)
                    ScheduleBurst();
                else
                    Stop();
            }
            else if (const auto* data = boost::get<Event::Data>(&e))
            {
                // A stream that no longer parses cannot be resumed: report it and end.
                try
                {
                    // The bytes arrive cut at arbitrary places, so one event may hold part of a
                    // packet or several. Finished packets come back through the OnPacket callback
                    // given to m_proto.
                    m_proto.PutData(data->m_data);
                }
                catch (const ESS::Exception& ex)
                {
                    PrintLine(std::string("Recv bad data: ") + ex.what());
                    Stop();
                }
            }
            else if (boost::get<Event::SendBuffEmpty>(&e))
            {
                ScheduleBurst();
            }
        }

        void ScheduleBurst()
        {
            // With Next(91) giving 0..90, the pause is 30..120 ms.
            const int delayMs = static_cast<int>(m_random.Next(91)) + 30;
            RunDelayed([this] { Burst(); }, delayMs, false);
        }

        void Burst()
        {
            const std::uint32_t count = m_random.Next(6) + 1;
            // Each packet is posted as a functor of its own instead of being sent in this loop, so
            // other messages can be handled between them. Size and number are drawn when SendOne
            // runs, not here.
            for (std::uint32_t i = 0; i < count; ++i) PutFunctor([this] { SendOne(); });
        }

        void SendOne()
        {
            // Payloads run from 819 to 6144 bytes with Next(5326) giving 0..5325. The larger ones
            // do not fit a 4096-byte ring at once and must cross it in pieces.
            const std::uint32_t size = m_random.Next(5326) + 819;
            const auto fill = static_cast<unsigned char>(m_random.Next(256));
            TestPacket packet;
            // Numbers start at 0 and rise by one per packet, matching m_recvNum on the other side.
            packet.m_packetNum = m_sendNum++;
            packet.m_payload = Utils::ByteArray(size, fill);
            m_proto.Send(SnProtocol::ContextId(1), SnProtocol::ContextId(1), packet);
            // Counts the payload alone, as OnPacket does, so one side's send figure can be
            // compared with the other's receive figure.
            m_sendStat.Add(static_cast<int>(size));
        }

        // A burst queued before the peer left may still run after the transport saw it go; its
        // bytes have nowhere to go, and the state change that ends the run is on its way.
        void SendBytes(const Utils::ByteArray& data)
        {
            // SendData in any other state would itself end the transport, hence the query right
            // before the call.
            if (m_transp->GetState().m_state == State::Connected) m_transp->SendData(data);
        }

        bool OnPacket(const SnProtocol::Packet& packet)
        {
            // As gives null for a packet of another type; such a packet is passed over and does
            // not advance the expected number.
            const boost::shared_ptr<TestPacket> p = packet.As<TestPacket>();
            if (!p) return true;
            if (p->m_packetNum != m_recvNum)
            {
                PrintLine(fmt::format("Recv wrong num {}, excpected {}", p->m_packetNum, m_recvNum));
                Stop();
            }
            // The expected number advances by one even after a mismatch and is not set to the
            // received one: after getting 7 for 5, the next expected is 6, so later packets may be
            // reported too until the thread stops.
            ++m_recvNum;
            m_recvStat.Add(static_cast<int>(p->m_payload.Size()));
            return true;
        }

        // Declaration order matters: m_log must exist before m_proto, which is built with it.
        // m_transp is still null while m_proto is constructed and is filled in the constructor's
        // body.
        CvLogV2::Log m_log;
        bool m_isServer;
        std::unique_ptr<ITransp> m_transp;
        Proto m_proto;
        Utils::Random m_random;
        std::int32_t m_recvNum = 0;
        std::int32_t m_sendNum = 0;
        Stat m_recvStat;
        Stat m_sendStat;
    };

    // Returns 0 for wrong arguments and after any run, so the outcome has to be read from the
    // printed lines.
    int SharedMemTranspTest(const Utils::ArgStringList& args)
    {
        if (args.size() != 2)
        {
            PrintLine("usage: boolIsServer memName");
            return 0;
        }
        const bool isServer = LexicalCastImpl<bool>(args[0]);
        const std::wstring name = Utils::Utf8ToUnicode(args[1]);

        // The test thread ends by itself; destroying the runner waits for that.
        iCore::ThreadRunnerFuncProfile profile{1, "Test", Platform::LowPriority, 0, 0, false};
        // The lambda runs on the new thread and therefore captures its values by copy. No pointer
        // to the Test is kept here; it is handed to the thread through ThreadOwns.
        auto runner = std::make_unique<iCore::ThreadRunnerFunc>(
            profile, [isServer, name](iCore::MsgThread& thread) { new Test(thread, isServer, name); });
        runner.reset();
        return 0;
    }

    // Constructing this static object enters the command under its name before main's code uses
    // it, with no call from elsewhere.
    const Utils::AppEntry::Registrar g_entry("SharedMemTranspTest", &SharedMemTranspTest, true);
}
