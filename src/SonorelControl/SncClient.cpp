#include "SonorelControl/SncClient.h"

#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "SnProtocol/SnProto.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace SonorelControl
{
    namespace
    {
        using Proto = SnProtocol::SnProto<1, RequestList, RespList>;
        using PacketHandler = boost::function<bool(const SnProtocol::Packet&)>;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // Makes the typed request handlers: each takes the packets of one record type and
        // hands the record to one sink slot.
        struct RequestBinder
        {
            using OnCommand =
                boost::function<void(const SnProtocol::Packet&, const RecordBase&, const std::string& typeName)>;

            // The handlers refer to the binder; its owner destroys them first.
            template <class T>
            PacketHandler Bind(void (ISncClientEvents::*slot)(const T&)) const
            {
                const RequestBinder* self = this;
                return [self, slot](const SnProtocol::Packet& packet) -> bool {
                    const boost::shared_ptr<T> record = packet.template As<T>();
                    if (!record) return false;
                    if (self->m_onCommand) self->m_onCommand(packet, *record, SnProtocol::RecordTypeName<T>());
                    (self->m_events->*slot)(*record);
                    return true;
                };
            }

            ISncClientEvents* m_events = nullptr;
            OnCommand m_onCommand;
        };

        class Client : public iCore::MsgObject, public ISncClient, public ISncTranspEvents
        {
        public:
            Client(CvLogV2::Log& parentLog, ISncClientEvents& events, const SncTranspSettings* settings)
                : iCore::MsgObject(CreatorOwns), m_log(parentLog, "Client"), m_events(events)
            {
                m_binder.m_events = &m_events;
                m_binder.m_onCommand = [this](const SnProtocol::Packet& packet, const RecordBase& record,
                                              const std::string& typeName) { LogCommand(packet, record, typeName); };

                // Handler i serves request id i.
                m_packetHandlers = {
                    m_binder.Bind(&ISncClientEvents::OnStartStream),
                    m_binder.Bind(&ISncClientEvents::OnStopStream),
                    m_binder.Bind(&ISncClientEvents::OnGlobalStateChanged),
                    m_binder.Bind(&ISncClientEvents::OnSendDtmf),
                    m_binder.Bind(&ISncClientEvents::OnCreateDtmfPlayer),
                    m_binder.Bind(&ISncClientEvents::OnSetDtmfDetector),
                    m_binder.Bind(&ISncClientEvents::OnSetAudioDevice),
                    m_binder.Bind(&ISncClientEvents::OnSetSpkDigitalLevel),
                    m_binder.Bind(&ISncClientEvents::OnSetMicDigitalLevel),
                    m_binder.Bind(&ISncClientEvents::OnSetDevVolume),
                    m_binder.Bind(&ISncClientEvents::OnEnableMicTracking),
                    m_binder.Bind(&ISncClientEvents::OnAgcEnable),
                    m_binder.Bind(&ISncClientEvents::OnPlayFile),
                    m_binder.Bind(&ISncClientEvents::OnSpkMp3),
                };

                const SncTranspEnv env{getMsgThread(), m_log, *this, settings ? *settings : SncTranspSettings()};
                m_transp = CreateTcpTransport(env);
                if (!m_transp)
                {
                    m_log.Add(Tags().Warning, "Transport is null");
                    PutFunctor([this] { m_events.OnStateChanged(); });
                }
            }

            // ISncClient

            TranspStateInfo GetTranspState() const override
            {
                if (m_transp) return m_transp->GetState();
                return TranspStateInfo(TranspState::FatalError, L"Transport is null");
            }

            void Disconnect() override
            {
                // The endpoint stays until the transport reports its new state.
                if (m_transp) m_transp->Disconnect(false);
            }

            void SendError(const Error& data) override { DoSend("SendError", data); }
            void SendClientInfo(const ClientInfo& data) override { DoSend("SendClientInfo", data); }
            void SendEvent(const ClientEvent& data) override { DoSend("SendEvent", data); }
            void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& data) override
            {
                DoSend("SendAudioDeviceListUpdate", data);
            }
            void SendPlatformDevLevelChaned(const DevVolume& data) override
            {
                DoSend("SendPlatformDevLevelChaned", data);
            }
            void SendMicTracking(int level) override
            {
                MicLevelTracking data;
                data.m_level = level;
                DoSend("SendMicTracking", data);
            }

            // ISncTranspEvents

            void OnStateChanged() override
            {
                getMsgThread().AssertContext();
                ESS_ASSERT(m_transp);
                const TranspStateInfo state = m_transp->GetState();
                m_log.Add(Tags().Info, L"transp state changed: {}", state.ToString());
                // The endpoint exists exactly while the transport is connected: each connection
                // starts with an empty receiver.
                if (state.m_state == TranspState::Connected)
                {
                    if (!m_proto) CreateProto();
                }
                else
                {
                    m_proto.reset();
                }
                m_events.OnStateChanged();
            }

            // A rejected packet raises out of here; the transport ends the connection on it.
            void OnRecvData(const Utils::ByteArray& data) override
            {
                getMsgThread().AssertContext();
                ESS_ASSERT(m_transp);
                if (m_proto)
                    m_proto->PutData(data);
                else
                    m_log.Add(Tags().Warning, "ignore data with empty protocol!");
            }

        private:
            void CreateProto()
            {
                m_proto.reset(new Proto(
                    true, m_log,
                    [this](const Utils::ByteArray& packet) {
                        ESS_ASSERT(m_transp);
                        m_transp->SendData(packet);
                    },
                    [this](const SnProtocol::Packet& packet) { return DispatchPacket(packet); }));
            }

            bool DispatchPacket(const SnProtocol::Packet& packet)
            {
                for (const PacketHandler& handler : m_packetHandlers)
                    if (handler(packet)) return true;
                m_log.Add(Tags().Warning, "Unhandled packet: {}", packet.ToString(false));
                return true;
            }

            // Records log through their own text form, which leaves out keys and binaries.
            void LogCommand(const SnProtocol::Packet& packet, const RecordBase& record, const std::string&)
            {
                if (packet.Header().silent) return;
                if (m_log.Active(SnProtocol::SncCmdTag())) m_log.Add(SnProtocol::SncCmdTag(), L"got cmd {}", record.ToString());
            }

            template <class T>
            void DoSend(const char* name, const T& record)
            {
                if (!m_proto)
                {
                    m_log.Add(Tags().Error, "'{}' is ignored due to empty protocol", name);
                    return;
                }
                if (m_log.Active(SnProtocol::SncCmdTag()))
                    m_log.Add(SnProtocol::SncCmdTag(), L"DoSend {} Body: {}", name, record.ToString());
                m_proto->Send(SnProtocol::ContextId(0), SnProtocol::ContextId(0), record);
            }

            CvLogV2::Log m_log;
            ISncClientEvents& m_events;
            std::unique_ptr<ISncTransp> m_transp;
            boost::scoped_ptr<Proto> m_proto;
            RequestBinder m_binder;
            std::vector<PacketHandler> m_packetHandlers;
        };
    }

    std::unique_ptr<ISncClient> CreateSncClient(CvLogV2::Log& parentLog, ISncClientEvents& events,
                                                const SncTranspSettings* settings)
    {
        return std::make_unique<Client>(parentLog, events, settings);
    }
}
