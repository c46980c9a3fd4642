#pragma once

// The channel's message-level transport over the driver core: what the session adapter sends
// and receives, on the message thread that owns it. The core, on the client's threads, only
// posts to it.

#include <memory>

#include "VMware/Shared/VChannelApi.h"
#include "VdiCommon/ILowLevelTransport.h"
#include "iCore/MsgObject.h"

namespace iCore { class MsgThread; }
namespace CvLogV2 { class Log; }

namespace VMware::Client
{
    class DriverCore;

    class LowLevelTransport : public iCore::MsgObject, public VdiCommon::ILowLevelTransport
    {
    public:
        LowLevelTransport(DriverCore& core, CvLogV2::Log& parentLog, VdiCommon::ILowLevelTransportEvents& events);
        ~LowLevelTransport() override;

        void SendPacket(const Utils::ByteArray& data, const SendCallback& callback) override;
        void Start() override;

        // Called by the core under its lock, from any thread: each only posts.
        void PostState(bool connected);
        void PostData(const Utils::ByteArray& data);
        void OnPacketWriteResult(VC_UINT event, void* pUserData);
        void PostUserCallback(const SendCallback& callback, const VdiCommon::SendDataRes& res);

        CvLogV2::Log& Log() { return *m_log; }

    private:
        DriverCore& m_core;
        std::unique_ptr<CvLogV2::Log> m_log;
        VdiCommon::ILowLevelTransportEvents& m_events;
    };

    // Call it on the message thread that will own the transport: the transport binds to the
    // calling thread's message thread (the thread argument is not used). It becomes the driver
    // core's registered transport, replacing any earlier one. The driver core must exist.
    std::unique_ptr<VdiCommon::ILowLevelTransport> CreateLowLevelTransport(iCore::MsgThread& thread,
                                                                           CvLogV2::Log& parentLog,
                                                                           VdiCommon::ILowLevelTransportEvents& events);
}
