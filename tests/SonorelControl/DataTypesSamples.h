#pragma once

// One record of every control type with no field at its empty value, and helpers to
// encode records and compare them field by field.

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>

#include "Support/HexBytes.h"
#include "CvMeta/CvMetaDispatcher.h"
#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "CvMeta/CvMetaToStringProcessor.h"
#include "SnProtocol/SnCommand.h"
#include "SonorelControl/DataTypes.h"
#include "Utils/ByteArray.h"

namespace DataTypesTest
{
    using namespace SonorelControl;

    using TestSupport::ToHex;

    inline Utils::ByteArray Encode(const CvMeta::ObjectBase& r)
    {
        Utils::ByteArray out;
        CvMeta::CvMetaMsgpackSerializer::Serialize(r, out);
        return out;
    }

    inline std::string EncodeHex(const CvMeta::ObjectBase& r) { return ToHex(Encode(r)); }

    // Every field, whatever text the record shows for itself in logs.
    inline std::wstring FieldDump(const CvMeta::ObjectBase& r)
    {
        CvMeta::CvMetaToStringProcessor proc;
        CvMeta::DispatchMeta(const_cast<CvMeta::ObjectBase*>(&r), proc, true);
        return proc.Text();
    }

    inline Utils::ByteArray Mp3Bytes(unsigned n)
    {
        Utils::ByteArray a(n);
        for (unsigned i = 0; i < n; ++i)
        {
            const auto b = static_cast<std::uint8_t>(i * 7 + 1);
            a.Append(&b, 1, false);
        }
        return a;
    }

    inline AudioDevice Device(const std::wstring& pj, const std::wstring& ui)
    {
        AudioDevice d;
        d.m_pjName = pj;
        d.m_uiName = ui;
        return d;
    }

    inline const char* const c_sdp =
        "v=0\r\n"
        "o=- 3 3 IN IP4 192.0.2.7\r\n"
        "m=audio 8100 RTP/SAVP 0 101\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n";

    inline auto Samples()
    {
        AudioDevice device = Device(L"hw:1,0", L"Headset \u00e9\U0001F3A7");

        AudioDeviceList list;
        list.m_devices = {Device(L"hw:0,0", L"Speakers"), device};
        list.m_input = true;
        list.m_default = 1;

        StreamStartData start;
        start.m_name = "call-1";
        start.m_localSdp = c_sdp;
        start.m_remoteSdp = "v=0\n";

        StreamStopData stop;
        stop.m_name = "call-1";

        GlobalState state;
        state.m_muted = true;
        state.m_micTrackiinkEnabled = true;

        DtmfData dtmf;
        dtmf.m_streamName = "call-1";
        dtmf.m_digits = "123#";

        DtmfPlayer player;
        player.m_name = "pl";
        player.m_dtmf = "*0";
        player.m_withOffset = true;

        DtmfDetector detector;
        detector.m_name = "det";
        detector.m_start = true;

        SetAudioDeviceRequest setDevice;
        setDevice.m_microphone = device;
        setDevice.m_speaker = Device(L"hw:0,0", L"\u0414\u0438\u043d\u0430\u043c\u0438\u043a");

        SetSpkDigitalLevel spkLevel;
        spkLevel.m_level = -5;

        SetMicDigitalLevel micLevel;
        micLevel.m_level = 70000;

        DevVolume volume;
        volume.m_deviceType = 2;
        volume.m_deviceName = L"\u041c\u0438\u043a\u0440\u043e\u0444\u043e\u043d";
        volume.m_deviceVolume = 0.75f;

        MicLevelTrackingEnable tracking;
        tracking.m_enable = true;

        AgcCtrl agc;
        agc.m_enable = true;

        TestAudioDev test;
        test._ = true;

        SpkMp3Binary mp3;
        mp3.m_data = Mp3Bytes(300);

        Error error;
        error.m_err = L"\u043e\u0448\u0438\u0431\u043a\u0430";

        ClientInfo info;
        info.m_jsonInfo = L"{\"version\":8}";
        info.m_ringtonExists = true;

        ClientEvent event;
        event.m_sender = "det";
        event.m_type = ClientEventType::DtmfDetected;
        event.m_data = {"D5"};

        AudioDeviceListUpdate update;
        update.m_speakers.m_devices = {Device(L"hw:0,0", L"Speakers")};
        update.m_speakers.m_default = 0;
        update.m_microphones = list;

        MicLevelTracking level;
        level.m_level = 11;

        return std::make_tuple(device, list, start, stop, state, dtmf, player, detector, setDevice, spkLevel,
                               micLevel, volume, tracking, agc, test, mp3, error, info, event, update, level);
    }

    // Calls f with each sample, typed.
    template <class F>
    void ForEachSample(F&& f)
    {
        std::apply([&](const auto&... r) { (f(r), ...); }, Samples());
    }

    // Calls fn(record, list, id) for every sample and every entry of the two lists that
    // carries its type; returns how many entries it visited.
    template <class F>
    int ForEachListEntry(const RequestList& reqList, const RespList& respList, F&& fn)
    {
        int visited = 0;
        ForEachSample([&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            for (const SnProtocol::CommandList* list : {static_cast<const SnProtocol::CommandList*>(&reqList),
                                                        static_cast<const SnProtocol::CommandList*>(&respList)})
            {
                const SnProtocol::CommandId id = list->TypeToCommand(SnProtocol::RecordTypeName<T>());
                if (id.IsBad()) continue;
                SCOPED_TRACE(list->TypeName(id));
                fn(r, *list, id);
                ++visited;
            }
        });
        return visited;
    }
}
