#include "CvNet/LogUdp/LogUdpOutput.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "TarselAppSetup/LogUdpFactory.h"
#include "Utils/ByteArray.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgTemplates.h"

namespace CvLogV2
{
    namespace
    {
        // The log set-up from the configuration makes its "udp" direction through this.
        [[maybe_unused]] const bool g_factoryRegistered = [] {
            AppUtils::LogUdpOutputFactory() = [](const std::string& addressText, bool enabled) {
                auto out = std::make_shared<LogUdpOutput>(addressText);
                if (!enabled) out->SetEnabled(false);
                return std::shared_ptr<IOutputDevice>(out);
            };
            return true;
        }();

        [[noreturn]] void BadAddress(const std::string& addressText, const wchar_t* reason)
        {
            ESS_THROW_MSG(ESS::Exception, L"Bad UDP log address '" + Utils::AsciiToUnicode(addressText) +
                                              L"': " + reason + L" (expected \"host:port\")");
        }
    }

    CvNet::HostAddr LogUdpOutput::ParseTarget(const std::string& addressText)
    {
        const std::size_t n = addressText.rfind(':');
        if (n == std::string::npos) BadAddress(addressText, L"no ':'");

        const std::string host = addressText.substr(0, n);
        int port = -1;
        try
        {
            port = LexicalCast<int>(addressText.substr(n + 1));
        }
        catch (const BadLexicalCast&)
        {
            BadAddress(addressText, L"the port is not a number");
        }
        // HostAddr treats these as broken invariants; here they are only a wrong setting.
        if (port < 0 || port > 65535) BadAddress(addressText, L"the port is out of range");
        if (host.empty()) BadAddress(addressText, L"no host");
        bool hostOk = false;
        try
        {
            hostOk = !CvNet::HostAddr::Addr(host).m_host.empty();
        }
        catch (const ESS::Exception&)
        {
        }
        if (!hostOk) BadAddress(addressText, L"the host is not valid");

        return CvNet::HostAddr(host, port);
    }

    LogUdpOutput::Body::Body(iCore::MsgThread& thread, const std::string& addressText)
        : iCore::MsgObject(thread, ThreadOwns),
          m_socket(thread, Utils::SafeRef<CvNet::IUdpSocketToUser>(Utils::SafeRef<Body>(this))),
          m_target(ParseTarget(addressText)),
          m_addressText(addressText)
    {
        // An unbound socket must not be asked to send: a failed bind leaves the device
        // blocked, as a socket error would.
        if (!m_socket.Bind(CvNet::HostAddr(CvNet::HostAddr::shAnyV4, 0))) m_blocked = true;
    }

    void LogUdpOutput::Body::SendText(const std::wstring& text)
    {
        if (!m_enabled.load() || m_blocked.load()) return;

        const std::string utf8 = Utils::UnicodeToUtf8(text);
        const std::string mark(c_moreMark);
        for (std::size_t pos = 0; pos < utf8.size(); pos += c_partSize)
        {
            std::string part = utf8.substr(pos, c_partSize);
            if (pos + c_partSize < utf8.size()) part += mark;
            m_socket.SendData(Utils::ByteArray(part.data(), static_cast<unsigned int>(part.size())), m_target);
        }
    }

    void LogUdpOutput::Body::ReceiveData(boost::shared_ptr<CvNet::SocketData>)
    {
        // The collector has nothing to say to us.
    }

    void LogUdpOutput::Body::Error(boost::shared_ptr<CvNet::SocketError> error)
    {
        if (m_blocked.exchange(true)) return;
        // This record comes back to this device too, and is skipped there: blocked is set.
        GetRootLog().Add(LegacyTags::Instance().LogError, L"UDP device error '{}'", error->m_text);
    }

    LogUdpOutput::LogUdpOutput(const std::string& addressText)
    {
        // Checked here, on the caller's thread, so a wrong setting is an exception the caller
        // can log instead of a failure on the sending thread.
        ParseTarget(addressText);

        iCore::ThreadRunnerFuncProfile profile;
        profile.keepRunning = 0;
        profile.threadName = "log-udp-sock";
        profile.threadPriority = Platform::LowPriority;
        profile.creationTimeoutMs = 0;
        profile.runTimeoutMs = 0;
        profile.unboundEvents = false;
        m_runner = std::make_unique<iCore::ThreadRunnerFunc>(
            profile, [this, addressText](iCore::MsgThread& thread) { m_body = new Body(thread, addressText); });
        ESS_ASSERT(m_body);
    }

    LogUdpOutput::~LogUdpOutput()
    {
        // The thread owns the body and deletes it when it ends.
        m_runner.reset();
        m_body = nullptr;
    }

    void LogUdpOutput::Write(const std::wstring& text)
    {
        using Msg = iCore::MsgParam<Body*, void (Body::*)(const std::wstring&), std::wstring>;
        std::unique_ptr<Msg> msg(new Msg(m_body, &Body::SendText, text, true));
        m_body->PutMsgToThread(msg.get(), false);
        msg.release();
    }

    std::wstring LogUdpOutput::Info() const
    {
        return fmt::format(L"{} {} {}", m_body->Blocked() ? L"blocked" : L"ok",
                           detail::WidenLocale(m_body->AddressText()), m_body->Enabled() ? L"enabled" : L"disabled");
    }
}
