/*
 * Runs an echo peer on a message thread of its own. The transport made by the caller's callback
 * reports to the server object: OnTransportEvent restarts the count and stores the peer's packet
 * limit, and OnDataRecv checks the counters in a packet, then queues Echo as a message to the
 * server's thread. Echo sends the bytes back, whole or cut by Split, and each send reports to
 * OnSendResult. The expected counter and the packet limit are the state that these callbacks
 * share.
 */
#include "Tests/Vdi/Client/VdiTestEchoServer.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <string>

#include <boost/bind/bind.hpp>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgTemplates.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"
#include "iCore/ThreadRunner.h"

namespace Tests::Vdi::Client
{
    namespace
    {
        // A function rather than a constant, so the tag instance is looked up at the time of use
        // and not during static initialisation.
        const CvLogV2::Tag& InfoTag() { return CvLogV2::LegacyTags::Instance().Info; }

        // Ties the life of the thread to a handle: destroying this object destroys m_runner with
        // it.
        class EchoServerRunner : public Utils::IVirtualDestroy
        {
        public:
            explicit EchoServerRunner(const VdiTestEchoServer::LlCreateFn& llCreate)
            {
                iCore::ThreadRunnerFuncProfile profile;
                profile.keepRunning = 0;
                profile.threadName = "EchoServer";
                profile.threadPriority = Platform::LowPriority;
                profile.creationTimeoutMs = 0;
                profile.runTimeoutMs = 0;
                profile.unboundEvents = false;
                // llCreate is captured by value, because the lambda runs on the new thread and
                // must not depend on the caller's reference.
                m_runner.reset(new iCore::ThreadRunnerFunc(profile, [llCreate](iCore::MsgThread&) {
                    // The thread owns the server and deletes it when it ends.
                    new VdiTestEchoServer(llCreate);
                }));
            }

        private:
            std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
        };
    }

    std::unique_ptr<Utils::IVirtualDestroy> CreateEchoServerRunner(const VdiTestEchoServer::LlCreateFn& llCreate)
    {
        return std::make_unique<EchoServerRunner>(llCreate);
    }

    // The log is made in the initialiser list because the environment built below refers to it,
    // and to this object as the receiver of events. When no transport comes back, the constructor
    // still ends normally: the server stays with a null m_transport, which Echo checks for, and
    // the thread is asked to stop.
    VdiTestEchoServer::VdiTestEchoServer(const LlCreateFn& llCreateCallback)
        : iCore::MsgObject(iCore::CurrentMsgThread(), ThreadOwns),
          m_log(new CvLogV2::Log(CvLogV2::GetRootLog(), "EchoServer"))
    {
        ESS_ASSERT(llCreateCallback);

        VdiCommon::LlEnvToCreate env{iCore::CurrentMsgThread(), *m_log, *this};
        m_transport = llCreateCallback(env);
        if (!m_transport)
        {
            Info(L"Something went wrong, cannot create Citrix env", false);
            iCore::CurrentMsgThread().RequestStop();
            return;
        }

        // Started only after m_transport is set, so that an event raised from here on finds the
        // member filled.
        m_transport->Start();
        Info(L"EchoServer starting.", true);
    }

    // The resets are written out because m_log is declared after m_transport, so implicit
    // destruction would delete the log first.
    VdiTestEchoServer::~VdiTestEchoServer()
    {
        // The transport goes first: it still logs under our node while it winds down.
        m_transport.reset();
        m_log.reset();
    }

    // Writes to the log in each case, and to standard output on request. Calling fwide with mode 0
    // just asks for the stream's orientation and leaves it as it is.
    void VdiTestEchoServer::Info(const std::wstring& text, bool toConsole)
    {
        m_log->Add(InfoTag(), text.c_str());
        if (!toConsole) return;
        // The host process owns standard output. Wide output would fix the C stream's
        // orientation to wide, and the host's own narrow output would then be lost; so the
        // wide stream is used only when the host has made the stream wide already.
        if (std::fwide(stdout, 0) > 0)
            std::wcout << text << std::endl;
        else
            std::cout << Utils::UnicodeToUtf8(text) << std::endl;
    }

    // Runs for a disconnection too. Either way the peer's sequence has to begin again at 0,
    // whatever count the previous connection had reached.
    void VdiTestEchoServer::OnTransportEvent(bool connected, unsigned maxPacketSize)
    {
        Info(fmt::format(L"OnConnected: {}", connected), true);
        Info(fmt::format(L"Client side max buffer lenght: {}", maxPacketSize), false);
        m_nextExpected = 0;
        m_clientMaxPacketSize = maxPacketSize;
    }

    void VdiTestEchoServer::OnDataRecv(const Utils::ByteArray& data)
    {
        Info(fmt::format(L"OnDataReceived, packet size: {}", data.Size()), false);
        CheckSequence(data);

        using Msg = iCore::MsgParam<VdiTestEchoServer*, void (VdiTestEchoServer::*)(const Utils::ByteArray&),
                                    Utils::ByteArray>;
        // The unique_ptr keeps the message until it has been handed over, so an exception before
        // release() still frees it. Queuing also lets this callback return before the echo is
        // sent.
        std::unique_ptr<iCore::MsgBase> msg(new Msg(this, &VdiTestEchoServer::Echo, data, true));
        PutMsgToThread(msg.get(), false);
        msg.release();
    }

    // Compares each 4-byte group with m_nextExpected, which carries over from packet to packet.
    // The bytes are joined by shifts, so neither alignment nor the host's byte order matters: 10
    // 27 00 00 in hex reads as 10000. One to three bytes left over at the end of a packet are not
    // looked at.
    void VdiTestEchoServer::CheckSequence(const Utils::ByteArray& data)
    {
        data.AssertIsNotNull();
        const std::uint8_t* p = data.Data();
        const unsigned count = data.Size() / 4;

        for (unsigned i = 0; i < count; ++i)
        {
            const std::uint8_t* q = p + i * 4;
            const std::uint32_t actual = std::uint32_t(q[0]) | (std::uint32_t(q[1]) << 8) |
                                         (std::uint32_t(q[2]) << 16) | (std::uint32_t(q[3]) << 24);
            if (actual != m_nextExpected)
            {
                // The expected value stays as it was, so the next packet is compared against the
                // same number.
                Info(fmt::format(L"Test failed. Invalid number sequence, expected {}, actual {}.", m_nextExpected,
                                 actual),
                     true);
                break;
            }

            // The counter is raised before the test, so accepting 9999 gives 10000, reports 100
            // percent and sets the count back to 0.
            if (++m_nextExpected == c_testRunLength)
            {
                Info(fmt::format(L"Packet received, percent: {}", double(m_nextExpected * 100u) / c_testRunLength),
                     true);
                Info(L"===========================", true);
                m_nextExpected = 0;
                return;
            }
        }

        // The trailing 1 fills the nested braces as the precision: 2500 accepted counters are
        // shown as 25.0.
        Info(fmt::format(L"Packet received, percent: {:.{}f}", double(m_nextExpected * 100u) / c_testRunLength, 1),
             true);
    }

    // Runs later than OnDataRecv, as a queued message, so it uses the packet limit known by then.
    // With a limit of 1000, a packet of 2500 bytes goes out as 1000, 1000 and 500.
    void VdiTestEchoServer::Echo(const Utils::ByteArray& data)
    {
        if (!m_transport) return;

        const std::uint32_t maxSize = m_clientMaxPacketSize;
        // Holds a plain pointer to this server, so it must not be called once the server is gone.
        const auto done = boost::bind(&VdiTestEchoServer::OnSendResult, this, boost::placeholders::_1);

        // With no size known (no connection reported yet, or after a disconnection) there is
        // nothing to cut to: the packet goes whole and the transport reports what became of it.
        if (!data.IsEmpty() && maxSize != 0 && data.Size() > maxSize)
        {
            for (const Utils::ByteArray& chunk : Split(data, maxSize)) m_transport->SendPacket(chunk, done);
            return;
        }
        m_transport->SendPacket(data, done);
    }

    void VdiTestEchoServer::OnSendResult(const VdiCommon::SendDataRes& res)
    {
        const std::string text = res.ToString();
        Info(fmt::format(L"SendDataRes: {}", std::wstring(text.begin(), text.end())), false);
    }

    std::vector<Utils::ByteArray> VdiTestEchoServer::Split(const Utils::ByteArray& data, std::uint32_t chunkSize)
    {
        // A chunk size of 0 would leave pos where it is and the loop below would not end.
        ESS_ASSERT(chunkSize > 0);

        std::vector<Utils::ByteArray> res;
        if (data.IsEmpty() || data.Size() <= chunkSize)
        {
            res.push_back(data);
            return res;
        }

        const std::uint8_t* p = data.Data();
        for (std::uint32_t pos = 0; pos < data.Size();)
        {
            // The last chunk takes what is left: 10 bytes in chunks of 4 give the ranges 0-4, 4-8
            // and 8-10.
            const std::uint32_t end = std::min<std::uint32_t>(pos + chunkSize, data.Size());
            res.emplace_back(p + pos, end - pos);
            pos = end;
        }
        return res;
    }
}
