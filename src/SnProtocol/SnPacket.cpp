#include "SnProtocol/SnPacket.h"

#include <atomic>

#include <QDataStream>

#include <boost/crc.hpp>

#include "Platform/TypeName.h"
#include "Utils/StringUtils.h"

namespace SnProtocol
{
    namespace
    {
        void WriteFields(QDataStream& out, const PackHeader& h)
        {
            out << static_cast<quint8>(h.req ? 1 : 0) << static_cast<quint8>(h.silent ? 1 : 0)
                << static_cast<qint32>(h.cmd.Value()) << static_cast<qint32>(h.contextToDispatch.Value())
                << static_cast<qint32>(h.contextToReply.Value()) << static_cast<qint32>(h.ver);
        }

        std::string ShortTypeName(const std::string& typeName)
        {
            const std::string pretty = Platform::PrettyTypeName(typeName);
            const std::size_t pos = pretty.rfind(':');
            return pos == std::string::npos ? pretty : pretty.substr(pos + 1);
        }

        // The decoder's own message, without the stack trace and thread an ESS text carries.
        std::string ExceptionText(const std::exception& e)
        {
            if (const auto* ess = dynamic_cast<const ESS::BaseException*>(&e))
                return Utils::UnicodeToUtf8(ess->Message());
            return e.what();
        }
    }

    unsigned HeaderSize()
    {
        return c_headerSize;
    }

    std::uint32_t HeaderCrc(const PackHeader& header)
    {
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            WriteFields(out, header);
        }
        boost::crc_32_type crc;
        crc.process_bytes(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        return crc.checksum();
    }

    QByteArray WriteHeader(const StreamPackHeader& header)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        WriteFields(out, header);
        out << static_cast<quint32>(header.payloadSize) << static_cast<quint32>(header.crc);
        return bytes;
    }

    QByteArray MakeHeaderBytes(const PackHeader& header, unsigned payloadSize)
    {
        StreamPackHeader h;
        static_cast<PackHeader&>(h) = header;
        h.payloadSize = payloadSize;
        h.crc = HeaderCrc(header);
        return WriteHeader(h);
    }

    const CvLogV2::Tag& SncCmdTag()
    {
        static const CvLogV2::Tag tag(16, "SncCmd");
        return tag;
    }

    const TagPacket& PacketTag()
    {
        static const TagPacket tag;
        return tag;
    }

    namespace Detail
    {
        std::string HeaderText(const PackHeader& header, const std::string& typeName, std::uint64_t dataSize)
        {
            std::string s = "PACKET ";
            s += header.req ? "req" : "resp";
            s += " cmd = " + std::to_string(header.cmd.Value());
            if (!typeName.empty()) s += " [" + ShortTypeName(typeName) + "]";
            s += " contextToDispatch = " + std::to_string(header.contextToDispatch.Value());
            s += " contextToReply = " + std::to_string(header.contextToReply.Value());
            s += " ver = " + std::to_string(header.ver);
            s += " data[" + std::to_string(dataSize) + "]";
            return s;
        }
    }

    // ---- Packet

    Packet::Packet(int version, const PackHeader& header, const Utils::ByteArray& payload, const CommandList& commands)
        : m_version(version), m_header(header), m_payload(payload)
    {
        std::string reason;
        {
            // Decoder failures are expected input errors: no stack walk for them.
            ESS::ExceptionStackTraceScopedDisabler noTrace;
            try
            {
                reason = Init(commands);
            }
            catch (const std::exception& e)
            {
                reason = ExceptionText(e);
                // A decoder that throws with an empty text still rejects the packet.
                if (reason.empty()) reason = "decoding failed";
            }
        }
        if (!reason.empty()) ThrowBadPacket(reason);
    }

    std::string Packet::Init(const CommandList& commands)
    {
        if (commands.IsRequestList() != m_header.req) return "Bad req/resp in packet";
        if (m_header.ver != m_version) return "Bad version " + std::to_string(m_header.ver);
        if (!commands.IsValid(m_header.cmd)) return "bad command";
        m_commandType = commands.TypeName(m_header.cmd);
        m_data = commands.Create(m_header.cmd, m_payload);
        ESS_ASSERT(m_data);
        return {};
    }

    std::string Packet::ToString(const PackHeader& header, const Utils::ByteArray& payload, const std::string& typeName,
                                 bool withData, bool payloadHasHeader)
    {
        const unsigned payloadOffset = payloadHasHeader ? HeaderSize() : 0;
        ESS_ASSERT(payloadOffset <= payload.Size());
        std::string s = Detail::HeaderText(header, typeName, payload.Size() - payloadOffset);
        // Traces never show more than the first 16 payload bytes: payloads may be secrets
        // or whole binaries.
        if (withData) s += " {" + payload.ToString(16, payloadOffset) + "}";
        return s;
    }

    std::string Packet::ToString(bool withData) const
    {
        return ToString(m_header, m_payload, m_commandType, withData, false);
    }

    void Packet::ThrowBadPacket(const std::string& reason) const
    {
        ESS_THROW_MSG(BadIncomingPacket, Utils::Utf8ToUnicode("Bad incoming packet " + ToString(true) + "; " + reason));
    }

    void Packet::WriteToLog(std::string prefix, CvLogV2::Log& log, bool asError) const
    {
        if (prefix.empty() || prefix.back() != ' ') prefix += ' ';
        const auto& tags = CvLogV2::LegacyTags::Instance();
        if (asError && log.Active(tags.Error))
            log.Add(tags.Error, (prefix + ToString(true)).c_str());
        else if (log.Active(PacketTag()))
            log.Add(PacketTag(), (prefix + ToString(true)).c_str());
        else if (log.Active(tags.Info))
            log.Add(tags.Info, (prefix + ToString(false)).c_str());
    }
}
