#pragma once

// The log output that sends every formatted record as UDP datagrams to a collector
// ("host:port"). It lives with the networking code rather than with the log so that the log
// library does not depend on networking; the class keeps the log's namespace.
//
// The logging thread only hands the text over: sending runs on the output's own message
// thread "log-udp-sock". Datagrams carry plain UTF-8 text.

#include <atomic>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvNet/HostAddr.h"
#include "CvNet/UdpSocket.h"
#include "Utils/SafeRef.h"
#include "iCore/MsgObject.h"
#include "iCore/ThreadRunner.h"

namespace CvLogV2
{
    class LogUdpOutput : public IOutputDevice
    {
    public:
        // The largest piece of text in one datagram, and the mark of a datagram that more
        // text follows.
        static constexpr std::size_t c_partSize = 512;
        static constexpr const char* c_moreMark = "[...]";

        class Body : public iCore::MsgObject, public CvNet::IUdpSocketToUser
        {
        public:
            // On the thread it belongs to; addressText must have passed ParseTarget.
            Body(iCore::MsgThread& thread, const std::string& addressText);

            // On the body's thread.
            void SendText(const std::wstring& text);

            // Any thread; returns the previous value.
            bool SetEnabled(bool enabled) { return m_enabled.exchange(enabled); }
            bool Enabled() const { return m_enabled.load(); }
            bool Blocked() const { return m_blocked.load(); }
            const std::string& AddressText() const { return m_addressText; }

        private:
            // CvNet::IUdpSocketToUser
            void ReceiveData(boost::shared_ptr<CvNet::SocketData> data) override;
            void Error(boost::shared_ptr<CvNet::SocketError> error) override;

            CvNet::UdpSocket m_socket;
            CvNet::HostAddr m_target;
            std::atomic<bool> m_enabled{true};
            std::atomic<bool> m_blocked{false};
            std::string m_addressText;
        };

        // Splits "host:port" at its last ":". The text comes from the configuration, so a
        // wrong one is a recoverable ESS::Exception, not a fatal check.
        static CvNet::HostAddr ParseTarget(const std::string& addressText);

        // Throws ESS::Exception (before any thread starts) for an address text ParseTarget
        // refuses. Returns once the sending thread and its body exist.
        explicit LogUdpOutput(const std::string& addressText);
        // Stops and joins the thread; texts still queued are not sent.
        ~LogUdpOutput() override;

        // IOutputDevice
        void Write(const std::wstring& text) override;
        std::wstring Info() const override;

        bool SetEnabled(bool enabled) { return m_body->SetEnabled(enabled); }

    private:
        Body* m_body = nullptr;
        std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
    };
}
