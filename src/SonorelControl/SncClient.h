#pragma once

// The engine's end of the control protocol: it owns the control transport, and the protocol
// endpoint while the transport is connected. Every received request becomes one call on the
// event sink; records go out only when the owner calls a send operation. Everything runs on
// the message thread that creates the client.

#include <memory>

#include "SonorelControl/DataTypes.h"
#include "SonorelControl/SncTcpTransp.h"
#include "SonorelControl/SncTransport.h"
#include "Utils/IBasicInterface.h"

namespace CvLogV2
{
    class Log;
}

namespace SonorelControl
{
    class ISncClient : public Utils::IBasicInterface
    {
    public:
        virtual TranspStateInfo GetTranspState() const = 0;
        virtual void Disconnect() = 0;
        virtual void SendError(const Error& data) = 0;
        virtual void SendClientInfo(const ClientInfo& data) = 0;
        virtual void SendEvent(const ClientEvent& data) = 0;
        virtual void SendAudioDeviceListUpdate(const AudioDeviceListUpdate& data) = 0;
        virtual void SendPlatformDevLevelChaned(const DevVolume& data) = 0;
        virtual void SendMicTracking(int level) = 0;
    };

    // The requests, in the order of RequestList. Implemented by the engine's main object.
    class ISncClientEvents : public Utils::IBasicInterface
    {
    public:
        // The transport's state changed; read it with ISncClient::GetTranspState.
        virtual void OnStateChanged() = 0;
        virtual void OnStartStream(const StreamStartData& data) = 0;
        virtual void OnStopStream(const StreamStopData& data) = 0;
        virtual void OnGlobalStateChanged(const GlobalState& data) = 0;
        virtual void OnSendDtmf(const DtmfData& data) = 0;
        virtual void OnCreateDtmfPlayer(const DtmfPlayer& data) = 0;
        virtual void OnSetDtmfDetector(const DtmfDetector& data) = 0;
        virtual void OnSetAudioDevice(const SetAudioDeviceRequest& data) = 0;
        virtual void OnSetSpkDigitalLevel(const SetSpkDigitalLevel& data) = 0;
        virtual void OnSetMicDigitalLevel(const SetMicDigitalLevel& data) = 0;
        virtual void OnSetDevVolume(const DevVolume& data) = 0;
        virtual void OnEnableMicTracking(const MicLevelTrackingEnable& data) = 0;
        virtual void OnAgcEnable(const AgcCtrl& data) = 0;
        virtual void OnPlayFile(const TestAudioDev& data) = 0;
        virtual void OnSpkMp3(const SpkMp3Binary& data) = 0;
    };

    // Never empty. The sink must outlive the client; settings null means no transport. A
    // client without a transport tells the sink so in a later message ("FatalError",
    // "Transport is null").
    std::unique_ptr<ISncClient> CreateSncClient(CvLogV2::Log& parentLog, ISncClientEvents& events,
                                                const SncTranspSettings* settings);
}
