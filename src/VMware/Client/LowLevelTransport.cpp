#include "VMware/Client/LowLevelTransport.h"

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "VMware/Client/DriverCore.h"
#include "VMware/Shared/Constants.h"
#include "iCore/MsgThread.h"

namespace VMware::Client
{
    using VdiCommon::SendDataRes;

    LowLevelTransport::LowLevelTransport(DriverCore& core, CvLogV2::Log& parentLog,
                                         VdiCommon::ILowLevelTransportEvents& events)
        : iCore::MsgObject(iCore::MsgObject::CreatorOwns),
          m_core(core),
          m_log(std::make_unique<CvLogV2::Log>(parentLog, "LowLevelTransport", CvLogV2::CtorMode::Generator)),
          m_events(events)
    {
    }

    LowLevelTransport::~LowLevelTransport()
    {
        // Stops the core posting to us; whatever is already queued is dropped with us.
        m_core.UnregisterTransport(this);
    }

    void LowLevelTransport::SendPacket(const Utils::ByteArray& data, const SendCallback& callback)
    {
        ESS_ASSERT(!data.IsNull() && !data.IsEmpty());
        ESS_ASSERT(callback != 0);
        ESS_ASSERT(data.Size() <= Shared::Constants::c_defaultBufferLength);
        getMsgThread().AssertContext();

        LowLevelTransport* self = this;
        // The user's callback never runs inside SendPacket or a core event: always later,
        // in its own message on this thread.
        SendCallback wrapper = [self, callback](const SendDataRes& res) { self->PostUserCallback(callback, res); };
        m_core.Send(*this, data, wrapper);
    }

    void LowLevelTransport::Start()
    {
        getMsgThread().AssertContext();
        m_core.Start(*this);
    }

    void LowLevelTransport::PostState(bool connected)
    {
        PutFunctor([this, connected] {
            m_events.OnTransportEvent(connected, connected ? Shared::Constants::c_defaultBufferLength : 0);
        });
    }

    void LowLevelTransport::PostData(const Utils::ByteArray& data)
    {
        PutFunctor([this, data] { m_events.OnDataRecv(data); });
    }

    void LowLevelTransport::OnPacketWriteResult(VC_UINT event, void* pUserData)
    {
        ESS_ASSERT(pUserData);
        PutFunctor([this, event, pUserData] { m_core.ApplyWriteResult(*this, event, pUserData); });
    }

    void LowLevelTransport::PostUserCallback(const SendCallback& callback, const SendDataRes& res)
    {
        PutFunctor([callback, res] { callback(res); });
    }

    std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(iCore::MsgThread& thread,
                                                                           CvLogV2::Log& parentLog,
                                                                           VdiCommon::ILowLevelTransportEvents& events)
    {
        (void)thread;
        DriverCore& core = TheDriverCore();
        auto transport = std::make_unique<LowLevelTransport>(core, parentLog, events);
        core.RegisterTransport(transport.get());
        return transport;
    }
}
