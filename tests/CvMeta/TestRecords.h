#pragma once

// Records shaped like the control protocol's, with their field lists in wire order, as the
// test fixtures of the record codec. They live in a namespace of the tests' own, so that no
// test program can meet the real records' names twice.

#include <cstdint>
#include <string>
#include <vector>

#include "CvMeta/CvMetaInfo.h"
#include "CvMeta/CvMetaObject.h"
#include "Utils/ByteArray.h"

namespace CvMetaTestRecords
{
    CVMETA_SMART_ENUM(ClientEventType, DtmfPlayCompleted, DtmfOffsPlayCompleted, DtmfDetected);

    using RecordBase = CvMeta::ObjectBaseCached<CvMeta::DefaultMetaCache>;

// A record with a default constructor that clears it and a builder listing its members.
#define TEST_RECORD_CTOR(Name) \
    Name() { Clear(); }

    struct AgcCtrl : RecordBase
    {
        bool m_enable;
        TEST_RECORD_CTOR(AgcCtrl)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_enable);
            CVMETA_INFO_END();
        }
    };

    struct AudioDevice : RecordBase
    {
        std::wstring m_pjName;
        std::wstring m_uiName;
        TEST_RECORD_CTOR(AudioDevice)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_pjName);
            CVMETA_FIELD(m_uiName);
            CVMETA_INFO_END();
        }
    };

    struct AudioDeviceList : RecordBase
    {
        std::vector<AudioDevice> m_devices;
        bool m_input;
        std::int32_t m_default;
        TEST_RECORD_CTOR(AudioDeviceList)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_devices);
            CVMETA_FIELD(m_input);
            CVMETA_FIELD(m_default);
            CVMETA_INFO_END();
        }
    };

    struct AudioDeviceListUpdate : RecordBase
    {
        AudioDeviceList m_speakers;
        AudioDeviceList m_microphones;
        TEST_RECORD_CTOR(AudioDeviceListUpdate)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_speakers);
            CVMETA_FIELD(m_microphones);
            CVMETA_INFO_END();
        }
    };

    struct ClientEvent : RecordBase
    {
        std::string m_sender;
        ClientEventType m_type;
        std::vector<std::string> m_data;
        TEST_RECORD_CTOR(ClientEvent)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_sender);
            CVMETA_FIELD(m_type);
            CVMETA_FIELD(m_data);
            CVMETA_INFO_END();
        }
    };

    struct ClientInfo : RecordBase
    {
        std::wstring m_jsonInfo;
        bool m_ringtonExists;
        TEST_RECORD_CTOR(ClientInfo)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_jsonInfo);
            CVMETA_FIELD(m_ringtonExists);
            CVMETA_INFO_END();
        }
    };

    struct DevVolume : RecordBase
    {
        std::int32_t m_deviceType;
        std::wstring m_deviceName;
        float m_deviceVolume;
        TEST_RECORD_CTOR(DevVolume)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_deviceType);
            CVMETA_FIELD(m_deviceName);
            CVMETA_FIELD(m_deviceVolume);
            CVMETA_INFO_END();
        }
    };

    struct DtmfData : RecordBase
    {
        std::string m_streamName;
        std::string m_digits;
        TEST_RECORD_CTOR(DtmfData)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_streamName);
            CVMETA_FIELD(m_digits);
            CVMETA_INFO_END();
        }
    };

    struct DtmfDetector : RecordBase
    {
        std::string m_name;
        bool m_start;
        TEST_RECORD_CTOR(DtmfDetector)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_name);
            CVMETA_FIELD(m_start);
            CVMETA_INFO_END();
        }
    };

    struct DtmfPlayer : RecordBase
    {
        std::string m_name;
        std::string m_dtmf;
        bool m_withOffset;
        TEST_RECORD_CTOR(DtmfPlayer)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_name);
            CVMETA_FIELD(m_dtmf);
            CVMETA_FIELD(m_withOffset);
            CVMETA_INFO_END();
        }
    };

    struct Error : RecordBase
    {
        std::wstring m_err;
        TEST_RECORD_CTOR(Error)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_err);
            CVMETA_INFO_END();
        }
    };

    struct GlobalState : RecordBase
    {
        bool m_muted;
        bool m_micTrackiinkEnabled;
        TEST_RECORD_CTOR(GlobalState)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_muted);
            CVMETA_FIELD(m_micTrackiinkEnabled);
            CVMETA_INFO_END();
        }
    };

#define TEST_INT_RECORD(Name, member)                                      \
    struct Name : RecordBase                                               \
    {                                                                      \
        std::int32_t member;                                               \
        TEST_RECORD_CTOR(Name)                                             \
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override \
        {                                                                  \
            CVMETA_INFO_BEGIN();                                           \
            CVMETA_FIELD(member);                                          \
            CVMETA_INFO_END();                                             \
        }                                                                  \
    };

    TEST_INT_RECORD(MicLevelTracking, m_level)
    TEST_INT_RECORD(SetMicDigitalLevel, m_level)
    TEST_INT_RECORD(SetSpkDigitalLevel, m_level)

    struct MicLevelTrackingEnable : RecordBase
    {
        bool m_enable;
        TEST_RECORD_CTOR(MicLevelTrackingEnable)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_enable);
            CVMETA_INFO_END();
        }
    };

    struct SetAudioDeviceRequest : RecordBase
    {
        AudioDevice m_microphone;
        AudioDevice m_speaker;
        TEST_RECORD_CTOR(SetAudioDeviceRequest)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_microphone);
            CVMETA_FIELD(m_speaker);
            CVMETA_INFO_END();
        }
    };

    struct SpkMp3Binary : RecordBase
    {
        Utils::ByteArray m_data;
        TEST_RECORD_CTOR(SpkMp3Binary)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_data);
            CVMETA_INFO_END();
        }
    };

    struct StreamStartData : RecordBase
    {
        std::string m_name;
        std::string m_localSdp;
        std::string m_remoteSdp;
        TEST_RECORD_CTOR(StreamStartData)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_name);
            CVMETA_FIELD(m_localSdp);
            CVMETA_FIELD(m_remoteSdp);
            CVMETA_INFO_END();
        }
    };

    struct StreamStopData : RecordBase
    {
        std::string m_name;
        TEST_RECORD_CTOR(StreamStopData)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_name);
            CVMETA_INFO_END();
        }
    };

    struct TestAudioDev : RecordBase
    {
        bool _;
        TEST_RECORD_CTOR(TestAudioDev)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(_);
            CVMETA_INFO_END();
        }
    };

#undef TEST_INT_RECORD
#undef TEST_RECORD_CTOR
}

namespace CvMetaTestRecords
{
    // Every simple code, a smart enum, a vector of records and a nested record: the field
    // mix that the codec tests walk.
    CVMETA_SMART_ENUM(Color, Red, Green, Blue);

    struct AllTypes : RecordBase
    {
        bool m_bool;
        std::uint8_t m_u8;
        std::int16_t m_i16;
        std::int32_t m_i32;
        std::int64_t m_i64;
        std::uint16_t m_u16;
        std::uint32_t m_u32;
        std::uint64_t m_u64;
        float m_float;
        double m_double;
        std::string m_str;
        std::wstring m_wstr;
        Utils::ByteArray m_bytes;
        CvMeta::EnumValue m_enum;
        Color m_color;
        std::vector<std::string> m_strings;
        AudioDevice m_device;

        AllTypes() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_bool);
            CVMETA_FIELD(m_u8);
            CVMETA_FIELD(m_i16);
            CVMETA_FIELD(m_i32);
            CVMETA_FIELD(m_i64);
            CVMETA_FIELD(m_u16);
            CVMETA_FIELD(m_u32);
            CVMETA_FIELD(m_u64);
            CVMETA_FIELD(m_float);
            CVMETA_FIELD(m_double);
            CVMETA_FIELD(m_str);
            CVMETA_FIELD(m_wstr);
            CVMETA_FIELD(m_bytes);
            CVMETA_FIELD(m_enum);
            CVMETA_FIELD(m_color);
            CVMETA_FIELD(m_strings);
            CVMETA_FIELD(m_device);
            CVMETA_INFO_END();
        }
    };
}
