#pragma once

// The records of the control protocol and the two command lists that number them.
//
// A record's payload is the CvMeta msgpack form of its fields in the order its
// CreateMetaInfo lists them; that order, and each record's position in its command list,
// are the wire identity shared with the controller: never reorder either.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "CvMeta/CvMetaEnum.h"
#include "CvMeta/CvMetaInfo.h"
#include "CvMeta/CvMetaObject.h"
#include "SnProtocol/SnCommand.h"
#include "Utils/ByteArray.h"

namespace SonorelControl
{
    using RecordBase = CvMeta::ObjectBaseCached<CvMeta::DefaultMetaCache>;

    CVMETA_SMART_ENUM(ClientEventType, DtmfPlayCompleted, DtmfOffsPlayCompleted, DtmfDetected);

    // An SDP text fit for the log: the key parameters of every "a=crypto" line are replaced
    // by their size; the tag and the suite name stay. Everything else is unchanged.
    std::string SdpTextForLog(const std::string& sdp);

    // ---- Nested records

    struct AudioDevice : RecordBase
    {
        std::wstring m_pjName;  // name in pjmedia's device list
        std::wstring m_uiName;  // the system's name of the same device

        AudioDevice();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct AudioDeviceList : RecordBase
    {
        std::vector<AudioDevice> m_devices;
        bool m_input;             // microphones
        std::int32_t m_default;   // position in m_devices, -1 for none

        // Empty, so no device is the default (-1).
        AudioDeviceList();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    // ---- Requests (controller to engine)

    struct StreamStartData : RecordBase
    {
        std::string m_name;
        std::string m_localSdp;
        std::string m_remoteSdp;

        StreamStartData();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
        // The SDP texts may carry SRTP keys: they are shown through SdpTextForLog.
        boost::optional<std::wstring> ToStringOverride() const override;
    };

    struct StreamStopData : RecordBase
    {
        std::string m_name;

        StreamStopData();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct GlobalState : RecordBase
    {
        bool m_muted;
        bool m_micTrackiinkEnabled;  // the peer's spelling

        GlobalState();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct DtmfData : RecordBase
    {
        std::string m_streamName;
        std::string m_digits;

        DtmfData();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct DtmfPlayer : RecordBase
    {
        std::string m_name;
        std::string m_dtmf;
        bool m_withOffset;

        DtmfPlayer();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct DtmfDetector : RecordBase
    {
        std::string m_name;
        bool m_start;

        DtmfDetector();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct SetAudioDeviceRequest : RecordBase
    {
        AudioDevice m_microphone;
        AudioDevice m_speaker;

        SetAudioDeviceRequest();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct SetSpkDigitalLevel : RecordBase
    {
        std::int32_t m_level;

        SetSpkDigitalLevel();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct SetMicDigitalLevel : RecordBase
    {
        std::int32_t m_level;

        SetMicDigitalLevel();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    // A request to set a device's volume, and the engine's report of a changed one.
    struct DevVolume : RecordBase
    {
        std::int32_t m_deviceType;  // PlatformMedia::AudioDeviceType code
        std::wstring m_deviceName;
        float m_deviceVolume;

        DevVolume();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct MicLevelTrackingEnable : RecordBase
    {
        bool m_enable;

        MicLevelTrackingEnable();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct AgcCtrl : RecordBase
    {
        bool m_enable;

        AgcCtrl();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct TestAudioDev : RecordBase
    {
        bool _;  // carries nothing; the record needs one field on the wire

        TestAudioDev();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct SpkMp3Binary : RecordBase
    {
        Utils::ByteArray m_data;  // a whole mp3 file

        SpkMp3Binary();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
        // The file's bytes say nothing in a log: only their count is shown.
        boost::optional<std::wstring> ToStringOverride() const override;
    };

    // ---- Responses and events (engine to controller)

    struct Error : RecordBase
    {
        std::wstring m_err;

        Error();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct ClientInfo : RecordBase
    {
        std::wstring m_jsonInfo;
        bool m_ringtonExists;  // the peer's spelling

        ClientInfo();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct ClientEvent : RecordBase
    {
        std::string m_sender;
        ClientEventType m_type;
        std::vector<std::string> m_data;  // DtmfDetected: the digits; otherwise empty

        ClientEvent();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct AudioDeviceListUpdate : RecordBase
    {
        AudioDeviceList m_speakers;
        AudioDeviceList m_microphones;

        AudioDeviceListUpdate();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    struct MicLevelTracking : RecordBase
    {
        std::int32_t m_level;

        MicLevelTracking();
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override;
    };

    // ---- Command lists: a record's position is its command id on the wire.

    // What the controller sends to the engine.
    class RequestList : public SnProtocol::CommandList
    {
    public:
        RequestList();
    };

    // What the engine sends to the controller.
    class RespList : public SnProtocol::CommandList
    {
    public:
        RespList();
    };
}
