#include "SonorelControl/SncTcpTransp.h"

#include <algorithm>
#include <exception>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "AppUtils/AppConfig.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvNet/Addr.h"
#include "CvNet/TcpSocket.h"
#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "SnProtocol/SnPacket.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadRegistry.h"

namespace SonorelControl
{
    const Utils::ByteArray c_tcpTranspCmdDisc(std::string("TcpTranspCmd Disc"));

    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        std::wstring ExceptionText(const std::exception& e)
        {
            if (const auto* p = dynamic_cast<const ESS::BaseException*>(&e)) return p->Message();
            return Utils::LocaleStringToUnicode(e.what());
        }

        // Bytes [from, to) of a block, copied.
        Utils::ByteArray Slice(const Utils::ByteArray& block, unsigned from, unsigned to)
        {
            if (from >= to) return Utils::ByteArray();
            return Utils::ByteArray(block.Data() + from, to - from);
        }

        class TranspTcp : public iCore::MsgObject, public ISncTransp, public CvNet::ITcpSocketToUser
        {
        public:
            static std::unique_ptr<ISncTransp> Create(CvLogV2::Log& parentLog, const TcpClientArg& arg,
                                                      ISncTranspEvents& events)
            {
                auto log = boost::make_shared<CvLogV2::Log>(parentLog, "SncTcpTransp");
                auto socket = boost::make_shared<CvNet::TcpSocket>(iCore::CurrentMsgThread(),
                                                                   Utils::SafeRef<CvNet::ITcpSocketToUser>());
                // The only attempt: no time-out but the system's, no retry.
                socket->ConnectToHost(arg.m_addr);
                std::unique_ptr<ISncTransp> res(new TranspTcp(log, socket, events, false));
                log->Add(Tags().Info, "Socket created");
                return res;
            }

            TranspTcp(const boost::shared_ptr<CvLogV2::Log>& log, const boost::shared_ptr<CvNet::TcpSocket>& socket,
                      ISncTranspEvents& events, bool connected)
                : iCore::MsgObject(CreatorOwns), m_log(log), m_socket(socket), m_events(&events)
            {
                ESS_ASSERT(m_log && m_socket);
                m_socket->SetUser(Utils::SafeRef<CvNet::ITcpSocketToUser>(Utils::SafeRef<TranspTcp>(this)));
                if (connected) ConnectedStep(false);
                m_log->Add(Tags().Info, "Socket binded");
            }

            ~TranspTcp() override
            {
                // The socket holds a safe reference to this object: it goes first.
                m_socket.reset();
            }

            // ISncTransp

            void SendData(const Utils::ByteArray& data) override
            {
                if (m_state.m_state != TranspState::Connected)
                {
                    m_log->Add(Tags().Warning, "send data ignored due to state!");
                    return;
                }
                m_socket->SendData(data);
            }

            TranspStateInfo GetState() const override { return m_state; }

            void Disconnect(bool restart) override
            {
                if (!m_socket) return;
                if (restart) m_log->Add(Tags().Warning, "Restart isn`t supported");

                if (m_socket->IsConnected())
                {
                    // The peer ends the connection when it reads the marker; that comes back
                    // here as a socket error.
                    m_log->Add(Tags().Info, "Send TcpTranspCmd disconnect {}", c_tcpTranspCmdDisc.IsEmpty());
                    m_socket->SendData(c_tcpTranspCmdDisc);
                    return;
                }

                m_socket.reset();
                // A failure stays what it was: it is the last word on this connection.
                if (m_state.m_state != TranspState::FatalError)
                    m_state = TranspStateInfo(TranspState::Disconnected, L"Disconnected by user");
            }

            // CvNet::ITcpSocketToUser

            void Connected(const CvNet::SocketIdBase*) override { ConnectedStep(true); }

            void DataSent(const CvNet::SocketIdBase*) override {}

            void ReceiveData(boost::shared_ptr<CvNet::SocketData> data) override
            {
                // Handled in a message of its own, so that the socket may be released there.
                PutFunctor([this, data] { OnData(data->m_data); });
            }

            void Error(boost::shared_ptr<CvNet::SocketError> error) override
            {
                const std::wstring text = L"sock error: " + error->m_text;
                m_log->Add(Tags().Info, L"{}", text);
                // The first end is the last word on this connection.
                if (m_state.m_state == TranspState::FatalError || m_endNotified) return;
                m_state = TranspStateInfo(TranspState::FatalError, text);
                NotifySink();
            }

        private:
            void ConnectedStep(bool logging)
            {
                if (logging) m_log->Add(Tags().Info, "connected");
                m_state = TranspStateInfo(TranspState::Connected);
                // The sink learns of it after the socket's callback (or the constructor) is done.
                PutFunctor([this] { NotifySink(); });
            }

            // The sink reads the state when told: it is told of each state once, in order, and
            // of nothing after an end (a failure that came before a pending "Connected" notice
            // makes that notice void).
            void NotifySink()
            {
                if (m_endNotified || m_notified == m_state.m_state) return;
                m_notified = m_state.m_state;
                m_endNotified =
                    m_state.m_state == TranspState::FatalError || m_state.m_state == TranspState::Disconnected;
                m_events->OnStateChanged();
            }

            void OnData(const Utils::ByteArray& block)
            {
                Detail::DiscMarkerScanner::Result res = m_scanner.Put(block);
                if (!res.m_data.IsEmpty() && !PassUp(res.m_data)) return;
                if (!res.m_marker) return;

                if (m_state.m_state != TranspState::Connected)
                {
                    m_log->Add(Tags().Warning, "ReceiveData after disconnect");
                    return;
                }
                m_log->Add(Tags().Info, "On TcpTranspCmd disconnect. Reset socket..");
                m_state = TranspStateInfo(TranspState::Disconnected, L"Disconnected by TcpTranspCmd from remote side");
                m_socket.reset();
                if (!res.m_rest.IsEmpty()) m_log->Add(Tags().Warning, "ReceiveData after disconnect");
                NotifySink();
            }

            // False when the connection ended here.
            bool PassUp(const Utils::ByteArray& data)
            {
                if (m_state.m_state != TranspState::Connected)
                {
                    m_log->Add(Tags().Warning, "ReceiveData after disconnect");
                    return true;
                }
                try
                {
                    m_events->OnRecvData(data);
                    return true;
                }
                catch (const std::exception& e)
                {
                    // A packet that fails its checks (or a receiver that fails on it): the
                    // stream cannot be followed any further, so this connection ends.
                    const std::wstring reason = L"bad incoming data: " + ExceptionText(e);
                    m_log->Add(Tags().Error, L"{}", reason);
                    m_state = TranspStateInfo(TranspState::FatalError, reason);
                    m_socket.reset();
                    NotifySink();
                    return false;
                }
            }

            boost::shared_ptr<CvLogV2::Log> m_log;
            // Empty once released.
            boost::shared_ptr<CvNet::TcpSocket> m_socket;
            ISncTranspEvents* m_events;
            TranspStateInfo m_state;
            boost::optional<TranspState> m_notified;   // the state the sink was last told of
            bool m_endNotified = false;
            Detail::DiscMarkerScanner m_scanner;
        };
    }

    // ---------------------------------------------------------------------------------------

    boost::optional<TcpClientArg> GetTcpClientArg(const AppUtils::AppConfig* config, const SncTranspSettings& settings)
    {
        if (config != nullptr)
        {
            const boost::optional<std::string> raw = config->RawValue("SncRemoteServer");
            if (raw)
            {
                const CvNet::Addr addr(*raw, "");
                // What the address type would refuse with a fatal assertion is a setting error.
                if (addr.m_ip.empty() || addr.m_port < 0 || addr.m_port > 65535)
                    ESS_THROW_MSG(ESS::Exception, L"SncRemoteServer: bad address " + Utils::LocaleStringToUnicode(*raw));
                return TcpClientArg(CvNet::HostAddr(addr.m_ip, addr.m_port));
            }
        }
        if (const TcpClientArg* p = boost::get<TcpClientArg>(&settings)) return *p;
        return boost::none;
    }

    boost::optional<TcpClientArg> GetTcpClientArg(const SncTranspEnv& env)
    {
        const AppUtils::AppConfig* config =
            AppUtils::AppConfigInstanceInitialized() ? &AppUtils::AppConfigInstance() : nullptr;
        return GetTcpClientArg(config, env.m_settings);
    }

    std::unique_ptr<ISncTransp> CreateTcpTransport(const SncTranspEnv& env)
    {
        const boost::optional<TcpClientArg> arg = GetTcpClientArg(env);
        if (!arg || arg->m_addr.IsEmpty()) return nullptr;
        return TranspTcp::Create(env.m_log, *arg, env.m_events);
    }

    std::unique_ptr<ISncTransp> CreateAcceptedTcpTransport(const boost::shared_ptr<CvLogV2::Log>& log,
                                                           const boost::shared_ptr<CvNet::TcpSocket>& socket,
                                                           ISncTranspEvents& events)
    {
        return std::unique_ptr<ISncTransp>(new TranspTcp(log, socket, events, true));
    }

    // ---------------------------------------------------------------------------------------

    namespace Detail
    {
        DiscMarkerScanner::Result DiscMarkerScanner::Put(const Utils::ByteArray& block)
        {
            Result res;
            const unsigned n = block.Size();
            if (n == 0) return res;
            const std::uint8_t* p = block.Data();
            const std::uint8_t* marker = c_tcpTranspCmdDisc.Data();
            const unsigned markerSize = c_tcpTranspCmdDisc.Size();

            // Held bytes that proved to be the beginning of a header: they go first.
            Utils::ByteArray heldData;
            // Bytes [0, dataEnd) of the block go up.
            unsigned dataEnd = n;
            unsigned pos = 0;
            while (pos < n)
            {
                if (m_payloadLeft > 0)
                {
                    const auto skip = static_cast<unsigned>(std::min<std::uint64_t>(m_payloadLeft, n - pos));
                    pos += skip;
                    m_payloadLeft -= skip;
                    continue;
                }

                if (m_headerGot > 0)
                {
                    while (pos < n && m_headerGot < SnProtocol::c_headerSize)
                    {
                        if (m_headerGot >= SnProtocol::c_payloadSizeOffset && m_headerGot < SnProtocol::c_payloadSizeOffset + 4)
                            m_payloadSize = (m_payloadSize << 8) | p[pos];
                        ++m_headerGot;
                        ++pos;
                    }
                    if (m_headerGot == SnProtocol::c_headerSize)
                    {
                        m_payloadLeft = m_payloadSize;
                        m_payloadSize = 0;
                        m_headerGot = 0;
                    }
                    continue;
                }

                // A packet boundary, with the beginning of the marker perhaps held already.
                const unsigned held = m_held.Size();
                unsigned matched = 0;
                while (held + matched < markerSize && pos + matched < n && p[pos + matched] == marker[held + matched])
                    ++matched;

                if (held + matched == markerSize)
                {
                    res.m_marker = true;
                    res.m_rest = Slice(block, pos + matched, n);
                    m_held = Utils::ByteArray();
                    dataEnd = pos;
                    break;
                }
                if (pos + matched == n)
                {
                    m_held.Append(p + pos, matched, true);
                    dataEnd = pos;
                    break;
                }

                // The bytes differ from the marker: a header begins here. The bytes taken so
                // far lie before the payload size, so only their count matters.
                if (held > 0)
                {
                    heldData = m_held;
                    m_held = Utils::ByteArray();
                }
                m_headerGot = held + matched + 1;
                pos += matched + 1;
            }

            if (heldData.IsEmpty() && dataEnd == n)
            {
                res.m_data = block;
            }
            else if (heldData.Size() + dataEnd > 0)
            {
                Utils::ByteArray data(heldData.Size() + dataEnd);
                if (!heldData.IsEmpty()) data.Append(heldData, false);
                if (dataEnd > 0) data.Append(p, dataEnd, false);
                res.m_data = data;
            }
            return res;
        }
    }
}
