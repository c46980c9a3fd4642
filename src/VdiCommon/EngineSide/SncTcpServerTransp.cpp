#include "VdiCommon/EngineSide/SncTcpServerTransp.h"

#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "CvNet/TcpSocket.h"
#include "ESS/Assert.h"
#include "SonorelControl/SncTcpTransp.h"
#include "Utils/StringUtils.h"
#include "VdiCommon/Net/TcpSocketServer.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThreadRegistry.h"

namespace SonorelControl
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        class TranspServer : public iCore::MsgObject,
                             public ISncTransp,
                             public CvNet::ITcpServerToUser,
                             public ISncTranspEvents
        {
        public:
            TranspServer(CvLogV2::Log& parentLog, ISncTranspEvents& events, const TcpPeerCheck& peerCheck)
                : iCore::MsgObject(iCore::CurrentMsgThread(), CreatorOwns),
                  m_log(boost::make_shared<CvLogV2::Log>(parentLog, "SncSrvTcpTransp")),
                  m_events(events),
                  m_peerCheck(peerCheck),
                  m_state(TranspState::Disconnected)
            {
                m_server = std::make_unique<CvNet::TcpSocketServer>(
                    getMsgThread(), Utils::SafeRef<CvNet::ITcpServerToUser>(Utils::SafeRef<TranspServer>(this)));
            }

            TranspServer(const TranspServer&) = delete;
            TranspServer& operator=(const TranspServer&) = delete;

            ~TranspServer() override
            {
                // The engine's connection first (it closes without the marker), then the
                // listener, which holds a reference to us.
                m_sock.reset();
                m_server.reset();
            }

            void Listen(int port, CvNet::HostAddr* pAddr)
            {
                if (!m_server->Listen(CvNet::HostAddr(CvNet::HostAddr::shLoopbackV4, port)))
                {
                    Fatal(L"Can't listen");
                    return;
                }
                if (pAddr == nullptr) return;
                try
                {
                    *pAddr = m_server->LocalHostInf();
                }
                catch (const boost::system::system_error& e)
                {
                    // An accept failed in between and closed the listener: nobody can reach it.
                    m_log->Add(Tags().Warning, "listening address unknown: {}", e.what());
                    Fatal(L"Can't listen");
                }
            }

            // ISncTransp

            void SendData(const Utils::ByteArray& data) override
            {
                if (!m_sock)
                {
                    m_log->Add(Tags().Warning, "send data is ignored because socket is null");
                    return;
                }
                m_sock->SendData(data);
            }

            TranspStateInfo GetState() const override { return m_sock ? m_sock->GetState() : m_state; }

            void Disconnect(bool restart) override
            {
                if (m_sock) m_sock->Disconnect(restart);
            }

            // CvNet::ITcpServerToUser

            void Accepted(boost::shared_ptr<CvNet::TcpSocket> socket) override
            {
                // Whatever is not kept here closes when this returns.
                if (m_sock)
                {
                    m_log->Add(Tags().Info, "new connection is ignored, already have connected socket");
                    return;
                }
                if (m_peerCheck)
                {
                    const CvNet::HostAddr peer = socket->PeerHostInf();
                    const CvNet::HostAddr local = socket->LocalHostInf();
                    if (peer.IsEmpty() || local.IsEmpty() || !m_peerCheck(peer, local))
                    {
                        m_log->Add(Tags().Warning, "connection from {} refused: not the launched engine",
                                   peer.IsEmpty() ? std::string("a closed peer") : peer.ToString());
                        return;
                    }
                }
                m_log->Add(Tags().Info, "incoming connected!");
                m_sock = CreateAcceptedTcpTransport(m_log, socket, *this);
            }

            void Error(CvNet::TcpError error) override { Fatal(L"server error " + error.m_text); }

            // ISncTranspEvents, from the connection

            void OnStateChanged() override
            {
                ESS_ASSERT(m_sock);
                const bool lost = m_sock->GetState().m_state != TranspState::Connected;
                // The connection is never destroyed inside one of its own calls.
                PutFunctor([this, lost] {
                    if (lost) m_sock.reset();
                    if (m_state.m_state != TranspState::FatalError)
                        m_state = TranspStateInfo(TranspState::Disconnected);
                    m_events.OnStateChanged();
                });
            }

            void OnRecvData(const Utils::ByteArray& data) override { m_events.OnRecvData(data); }

        private:
            void Fatal(const std::wstring& text)
            {
                // The first failure is the one that counts.
                if (m_state.m_state == TranspState::FatalError) return;
                m_log->Add(Tags().Info, L"Fatal error: {}", text);
                m_state = TranspStateInfo(TranspState::FatalError, text);
                PutFunctor([this] { m_events.OnStateChanged(); });
            }

            boost::shared_ptr<CvLogV2::Log> m_log;
            ISncTranspEvents& m_events;
            TcpPeerCheck m_peerCheck;
            std::unique_ptr<CvNet::TcpSocketServer> m_server;
            std::unique_ptr<ISncTransp> m_sock;
            TranspStateInfo m_state;
        };
    }

    std::unique_ptr<ISncTransp> CreateTcpServerTransp(CvLogV2::Log& parentLog, int port, ISncTranspEvents& events,
                                                      CvNet::HostAddr* pAddr, const TcpPeerCheck& peerCheck)
    {
        auto transp = std::make_unique<TranspServer>(parentLog, events, peerCheck);
        transp->Listen(port, pAddr);
        return transp;
    }
}
