#include "SonorelControl/DataTypes.h"

#include <cctype>
#include <string_view>

#include "CvMeta/CvMetaDispatcher.h"
#include "CvMeta/CvMetaToStringProcessor.h"
#include "Utils/StringUtils.h"

namespace SonorelControl
{
    namespace
    {
        bool StartsWithNoCase(std::string_view text, std::string_view prefix)
        {
            if (text.size() < prefix.size()) return false;
            for (std::size_t i = 0; i < prefix.size(); ++i)
            {
                if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
            }
            return true;
        }

        bool IsBlank(char c) { return c == ' ' || c == '\t'; }

        bool IsTag(std::string_view t)
        {
            if (t.empty()) return false;
            for (char c : t)
                if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            return true;
        }

        bool IsSuiteName(std::string_view t)
        {
            if (t.empty()) return false;
            for (char c : t)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
            return true;
        }

        // "a=crypto:<tag> <suite> <key params> [<session params>]": the tag and the suite
        // stay when they look like a tag and a suite name; from the first token that does
        // not, the rest of the line goes, so a malformed line cannot leak its key either.
        std::string MaskCryptoLine(std::string_view line)
        {
            static constexpr std::string_view c_prefix = "a=crypto:";
            std::size_t pos = c_prefix.size();
            bool (*const checks[])(std::string_view) = {&IsTag, &IsSuiteName};
            for (auto check : checks)
            {
                std::size_t end = pos;
                while (end < line.size() && !IsBlank(line[end])) ++end;
                if (!check(line.substr(pos, end - pos))) break;
                pos = end;
                while (pos < line.size() && IsBlank(line[pos])) ++pos;
            }
            std::string out(line.substr(0, pos));
            if (pos < line.size())
            {
                if (!out.empty() && !IsBlank(out.back()) && out.back() != ':') out += ' ';
                out += "[hidden: " + std::to_string(line.size() - pos) + " bytes]";
            }
            return out;
        }

        // "k=<method>:<key>" (or "k=prompt"): all after "k=" goes. "a=key-mgmt:<protocol>
        // <data>": the protocol name stays when it looks like one, the data goes.
        std::string MaskKeyLine(std::string_view line)
        {
            std::size_t pos = 2;
            if (StartsWithNoCase(line, "a=key-mgmt:"))
            {
                pos = std::string_view("a=key-mgmt:").size();
                std::size_t end = pos;
                while (end < line.size() && !IsBlank(line[end])) ++end;
                if (IsSuiteName(line.substr(pos, end - pos)))
                {
                    pos = end;
                    while (pos < line.size() && IsBlank(line[pos])) ++pos;
                }
            }
            std::string out(line.substr(0, pos));
            if (pos < line.size())
            {
                if (!IsBlank(out.back()) && out.back() != ':' && out.back() != '=') out += ' ';
                out += "[hidden: " + std::to_string(line.size() - pos) + " bytes]";
            }
            return out;
        }

        std::wstring FieldDump(const CvMeta::ObjectBase& obj)
        {
            CvMeta::CvMetaToStringProcessor proc(L"   ");
            // The walk only reads the record; it never asks for the text override.
            CvMeta::DispatchMeta(const_cast<CvMeta::ObjectBase*>(&obj), proc, true);
            return proc.Text();
        }
    }

    std::string SdpTextForLog(const std::string& sdp)
    {
        std::string out;
        out.reserve(sdp.size());
        std::size_t pos = 0;
        while (pos < sdp.size())
        {
            const std::size_t eol = sdp.find('\n', pos);
            const std::size_t next = (eol == std::string::npos) ? sdp.size() : eol + 1;
            std::size_t textEnd = (eol == std::string::npos) ? sdp.size() : eol;
            if (textEnd > pos && sdp[textEnd - 1] == '\r') --textEnd;
            const std::string_view line(sdp.data() + pos, textEnd - pos);
            if (StartsWithNoCase(line, "a=crypto:"))
                out += MaskCryptoLine(line);
            else if (StartsWithNoCase(line, "k=") || StartsWithNoCase(line, "a=key-mgmt:"))
                out += MaskKeyLine(line);
            else
                out += line;
            out.append(sdp, textEnd, next - textEnd);  // the line's own end, as it was
            pos = next;
        }
        return out;
    }

    // ---- Nested records

    AudioDevice::AudioDevice() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> AudioDevice::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_pjName);
        CVMETA_FIELD(m_uiName);
        CVMETA_INFO_END();
    }

    AudioDeviceList::AudioDeviceList()
    {
        Clear();
        m_default = -1;
    }

    boost::shared_ptr<const CvMeta::Info> AudioDeviceList::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_devices);
        CVMETA_FIELD(m_input);
        CVMETA_FIELD(m_default);
        CVMETA_INFO_END();
    }

    // ---- Requests

    StreamStartData::StreamStartData() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> StreamStartData::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_name);
        CVMETA_FIELD(m_localSdp);
        CVMETA_FIELD(m_remoteSdp);
        CVMETA_INFO_END();
    }

    boost::optional<std::wstring> StreamStartData::ToStringOverride() const
    {
        StreamStartData shown(*this);
        shown.m_localSdp = SdpTextForLog(m_localSdp);
        shown.m_remoteSdp = SdpTextForLog(m_remoteSdp);
        return FieldDump(shown);
    }

    StreamStopData::StreamStopData() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> StreamStopData::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_name);
        CVMETA_INFO_END();
    }

    GlobalState::GlobalState() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> GlobalState::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_muted);
        CVMETA_FIELD(m_micTrackiinkEnabled);
        CVMETA_INFO_END();
    }

    DtmfData::DtmfData() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> DtmfData::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_streamName);
        CVMETA_FIELD(m_digits);
        CVMETA_INFO_END();
    }

    DtmfPlayer::DtmfPlayer() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> DtmfPlayer::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_name);
        CVMETA_FIELD(m_dtmf);
        CVMETA_FIELD(m_withOffset);
        CVMETA_INFO_END();
    }

    DtmfDetector::DtmfDetector() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> DtmfDetector::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_name);
        CVMETA_FIELD(m_start);
        CVMETA_INFO_END();
    }

    SetAudioDeviceRequest::SetAudioDeviceRequest() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> SetAudioDeviceRequest::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_microphone);
        CVMETA_FIELD(m_speaker);
        CVMETA_INFO_END();
    }

    SetSpkDigitalLevel::SetSpkDigitalLevel() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> SetSpkDigitalLevel::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_level);
        CVMETA_INFO_END();
    }

    SetMicDigitalLevel::SetMicDigitalLevel() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> SetMicDigitalLevel::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_level);
        CVMETA_INFO_END();
    }

    DevVolume::DevVolume() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> DevVolume::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_deviceType);
        CVMETA_FIELD(m_deviceName);
        CVMETA_FIELD(m_deviceVolume);
        CVMETA_INFO_END();
    }

    MicLevelTrackingEnable::MicLevelTrackingEnable() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> MicLevelTrackingEnable::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_enable);
        CVMETA_INFO_END();
    }

    AgcCtrl::AgcCtrl() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> AgcCtrl::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_enable);
        CVMETA_INFO_END();
    }

    TestAudioDev::TestAudioDev() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> TestAudioDev::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(_);
        CVMETA_INFO_END();
    }

    SpkMp3Binary::SpkMp3Binary() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> SpkMp3Binary::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_data);
        CVMETA_INFO_END();
    }

    boost::optional<std::wstring> SpkMp3Binary::ToStringOverride() const
    {
        return L"type = " + Utils::AsciiToUnicode(CachedMetaInfo().m_name) + L": {\n   m_data: [" +
               std::to_wstring(m_data.Size()) + L" bytes]\n}\n";
    }

    // ---- Responses and events

    Error::Error() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> Error::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_err);
        CVMETA_INFO_END();
    }

    ClientInfo::ClientInfo() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> ClientInfo::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_jsonInfo);
        CVMETA_FIELD(m_ringtonExists);
        CVMETA_INFO_END();
    }

    ClientEvent::ClientEvent() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> ClientEvent::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_sender);
        CVMETA_FIELD(m_type);
        CVMETA_FIELD(m_data);
        CVMETA_INFO_END();
    }

    AudioDeviceListUpdate::AudioDeviceListUpdate()
    {
        // Clearing walks into the lists too; both are still empty, so neither has a default.
        Clear();
        m_speakers.m_default = -1;
        m_microphones.m_default = -1;
    }

    boost::shared_ptr<const CvMeta::Info> AudioDeviceListUpdate::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_speakers);
        CVMETA_FIELD(m_microphones);
        CVMETA_INFO_END();
    }

    MicLevelTracking::MicLevelTracking() { Clear(); }

    boost::shared_ptr<const CvMeta::Info> MicLevelTracking::CreateMetaInfo() const
    {
        CVMETA_INFO_BEGIN();
        CVMETA_FIELD(m_level);
        CVMETA_INFO_END();
    }

    // ---- Command lists

    RequestList::RequestList() : SnProtocol::CommandList(true)
    {
        Add<StreamStartData>(false);
        Add<StreamStopData>(false);
        Add<GlobalState>(false);
        Add<DtmfData>(false);
        Add<DtmfPlayer>(false);
        Add<DtmfDetector>(false);
        Add<SetAudioDeviceRequest>(false);
        Add<SetSpkDigitalLevel>(false);
        Add<SetMicDigitalLevel>(false);
        Add<DevVolume>(false);
        Add<MicLevelTrackingEnable>(false);
        Add<AgcCtrl>(false);
        Add<TestAudioDev>(false);
        Add<SpkMp3Binary>(false);
    }

    RespList::RespList() : SnProtocol::CommandList(false)
    {
        Add<Error>(false);
        Add<ClientInfo>(false);
        Add<ClientEvent>(false);
        Add<AudioDeviceListUpdate>(false);
        Add<DevVolume>(false);
        // Sent on every tracked level: kept out of the packet traces.
        Add<MicLevelTracking>(true);
    }
}
