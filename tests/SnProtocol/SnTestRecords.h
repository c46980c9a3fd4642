#pragma once

// Small records and command lists for the packet layer's tests, shaped like the engine's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRecordV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "CvMeta/CvMetaInfo.h"
#include "CvMeta/CvMetaObject.h"
#include "SnProtocol/SnCommand.h"
#include "SnProtocol/SnPacket.h"
#include "Utils/ByteArray.h"
#include "Utils/StringUtils.h"

namespace SnProtoTest
{
    using SnProtocol::ObjectBase;

#define SN_TEST_RECORD_CTOR(Name) \
    Name() { Clear(); }

    struct StreamStopData : ObjectBase
    {
        std::string m_name;
        SN_TEST_RECORD_CTOR(StreamStopData)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_name);
            CVMETA_INFO_END();
        }
    };

    struct GlobalState : ObjectBase
    {
        bool m_muted;
        bool m_micTracking;
        SN_TEST_RECORD_CTOR(GlobalState)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_muted);
            CVMETA_FIELD(m_micTracking);
            CVMETA_INFO_END();
        }
    };

    struct DtmfData : ObjectBase
    {
        std::string m_streamName;
        std::string m_digits;
        SN_TEST_RECORD_CTOR(DtmfData)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_streamName);
            CVMETA_FIELD(m_digits);
            CVMETA_INFO_END();
        }
    };

    struct SpkMp3Binary : ObjectBase
    {
        Utils::ByteArray m_data;
        SN_TEST_RECORD_CTOR(SpkMp3Binary)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_data);
            CVMETA_INFO_END();
        }
    };

    struct Error : ObjectBase
    {
        std::wstring m_err;
        SN_TEST_RECORD_CTOR(Error)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_err);
            CVMETA_INFO_END();
        }
    };

    struct ClientInfo : ObjectBase
    {
        std::wstring m_jsonInfo;
        bool m_ringtonExists;
        SN_TEST_RECORD_CTOR(ClientInfo)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_jsonInfo);
            CVMETA_FIELD(m_ringtonExists);
            CVMETA_INFO_END();
        }
    };

    struct MicLevelTracking : ObjectBase
    {
        std::int32_t m_level;
        SN_TEST_RECORD_CTOR(MicLevelTracking)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_level);
            CVMETA_INFO_END();
        }
    };

    // Only in the request list; the media side must never send it.
    struct Unlisted : ObjectBase
    {
        std::int32_t m_v;
        SN_TEST_RECORD_CTOR(Unlisted)
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_v);
            CVMETA_INFO_END();
        }
    };

    // Requests: DtmfData at 3 as in the engine's list; 5 entries.
    class RequestList : public SnProtocol::CommandList
    {
    public:
        RequestList() : CommandList(true)
        {
            Add<StreamStopData>(false);
            Add<GlobalState>(false);
            Add<Unlisted>(false);
            Add<DtmfData>(false);
            Add<SpkMp3Binary>(false);
        }
    };

    // Responses: MicLevelTracking silent at 5 as in the engine's list; the unused slots
    // reuse one record type each.
    struct Slot2 : Error {};
    struct Slot3 : Error {};
    struct Slot4 : Error {};

    class RespList : public SnProtocol::CommandList
    {
    public:
        RespList() : CommandList(false)
        {
            Add<Error>(false);
            Add<ClientInfo>(false);
            Add<Slot2>(false);
            Add<Slot3>(false);
            Add<Slot4>(false);
            Add<MicLevelTracking>(true);
        }
    };

    inline Utils::ByteArray Bytes(const std::vector<std::uint8_t>& v)
    {
        return Utils::ByteArray(v.data(), static_cast<unsigned>(v.size()));
    }

    inline std::string Text(const Utils::ByteArray& a)
    {
        if (a.IsEmpty()) return {};
        return std::string(reinterpret_cast<const char*>(a.Data()), a.Size());
    }

    // Any text, the empty one too, as bytes.
    inline Utils::ByteArray FromText(const std::string& s)
    {
        return s.empty() ? Utils::ByteArray() : Utils::ByteArray(s);
    }

    inline Utils::ByteArray Concat(const std::vector<Utils::ByteArray>& parts)
    {
        std::string all;
        for (const auto& p : parts) all += Text(p);
        return FromText(all);
    }

    // A packet with any header fields and payload; the checksum is right unless overridden.
    inline Utils::ByteArray RawPacket(const SnProtocol::PackHeader& h, const Utils::ByteArray& payload,
                                      std::int64_t payloadSize = -1, std::int64_t crc = -1)
    {
        SnProtocol::StreamPackHeader sh;
        static_cast<SnProtocol::PackHeader&>(sh) = h;
        sh.payloadSize = payloadSize < 0 ? payload.Size() : static_cast<std::uint32_t>(payloadSize);
        sh.crc = crc < 0 ? SnProtocol::HeaderCrc(h) : static_cast<std::uint32_t>(crc);
        const QByteArray head = SnProtocol::WriteHeader(sh);
        std::string all(head.constData(), static_cast<std::size_t>(head.size()));
        if (!payload.IsEmpty()) all += Text(payload);
        return Utils::ByteArray(all);
    }

    inline SnProtocol::PackHeader Header(bool req, std::int32_t cmd, std::int32_t ver = 1, std::int32_t dispatch = 0,
                                         bool silent = false)
    {
        SnProtocol::PackHeader h;
        h.req = req;
        h.silent = silent;
        h.cmd = SnProtocol::CommandId(cmd);
        h.contextToDispatch = SnProtocol::ContextId(dispatch);
        h.ver = ver;
        return h;
    }

    // The encoded record alone.
    template <class T>
    Utils::ByteArray Payload(const T& record)
    {
        Utils::ByteArray out(64);
        CvMeta::CvMetaMsgpackSerializer::Serialize(record, out);
        return out;
    }

    inline DtmfData Dtmf(const std::string& stream, const std::string& digits)
    {
        DtmfData d;
        d.m_streamName = stream;
        d.m_digits = digits;
        return d;
    }

    // The message of a raised ESS exception, UTF-8.
    inline std::string MessageOf(const ESS::BaseException& e)
    {
        return Utils::UnicodeToUtf8(e.Message());
    }

    // Collects "TagName|text" of every record written while alive.
    class LogCapture
    {
    public:
        LogCapture() : m_saved(CvLogV2::GetLogRoot().Directions())
        {
            CvLogV2::GetLogRoot().ChangeDirections([&](CvLogV2::LogDirections& d) {
                d.Clear();
                d.Add("snTest", m_sink, m_sink);
            });
        }
        ~LogCapture()
        {
            CvLogV2::LogDirections saved = m_saved;
            CvLogV2::GetLogRoot().ChangeDirections([&](CvLogV2::LogDirections& d) { d = saved; });
        }
        LogCapture(const LogCapture&) = delete;
        LogCapture& operator=(const LogCapture&) = delete;

        std::vector<std::string> Lines() const { return m_sink->lines; }

        // Lines containing `part`.
        std::vector<std::string> With(const std::string& part) const
        {
            std::vector<std::string> res;
            for (const auto& l : m_sink->lines)
                if (l.find(part) != std::string::npos) res.push_back(l);
            return res;
        }

    private:
        struct Sink : CvLogV2::IFormatter, CvLogV2::IOutputDevice
        {
            std::wstring Format(const CvLogV2::LogRecord& rec) override
            {
                return Utils::Utf8ToUnicode(rec.TagName) + L"|" + rec.Text;
            }
            void Write(const std::wstring& text) override { lines.push_back(Utils::UnicodeToUtf8(text)); }
            std::vector<std::string> lines;
        };

        std::shared_ptr<Sink> m_sink = std::make_shared<Sink>();
        CvLogV2::LogDirections m_saved;
    };
}
