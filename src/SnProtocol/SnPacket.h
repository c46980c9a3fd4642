#pragma once

// The control packet: a 26-byte big-endian header with a CRC-32 over its first 18 bytes,
// followed by one msgpack-encoded record. A received packet is validated against the
// receiving side's command list and decoded when it is constructed.

#include <cstdint>
#include <cstring>
#include <string>

#include <QByteArray>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "ESS/Assert.h"
#include "SnProtocol/SnCommand.h"
#include "Utils/ByteArray.h"

namespace SnProtocol
{
    // The fields a sender fills in and a received packet keeps.
    struct PackHeader
    {
        bool req = false;
        bool silent = false;
        CommandId cmd{0};
        ContextId contextToDispatch{0};
        ContextId contextToReply{0};
        std::int32_t ver = 0;
    };

    // The complete wire header.
    struct StreamPackHeader : PackHeader
    {
        std::uint32_t payloadSize = 0;
        std::uint32_t crc = 0;
    };

    // The checksum does not cover payloadSize, so a corrupted size could make the receiver
    // buffer without end. The largest record carried is an mp3 ringtone; anything announcing
    // more than this is refused as soon as its header is read.
    inline constexpr std::uint32_t c_maxPayloadSize = 16u * 1024u * 1024u;

    // The wire layout of a StreamPackHeader: the six PackHeader fields (18 bytes, the ones the
    // CRC covers), then payloadSize and crc, big-endian. Stream readers that only skip
    // packets use these without decoding a header.
    inline constexpr unsigned c_headerSize = 26;
    inline constexpr unsigned c_payloadSizeOffset = 18;

    // Length of a serialised StreamPackHeader: c_headerSize.
    unsigned HeaderSize();
    // CRC-32 (IEEE 802.3) of the 18 wire bytes of the six PackHeader fields.
    std::uint32_t HeaderCrc(const PackHeader& header);
    QByteArray WriteHeader(const StreamPackHeader& header);
    QByteArray MakeHeaderBytes(const PackHeader& header, unsigned payloadSize);

    // Header and payload of one record; payloadSize and crc are computed here, the other
    // fields are the caller's. The record is serialised straight behind the header room.
    template <class T>
    Utils::ByteArray MakePacket(const PackHeader& header, const T& record)
    {
        Utils::ByteArray serealizedData(HeaderSize());
        serealizedData.Resize(HeaderSize());
        CvMeta::CvMetaMsgpackSerializer::Serialize(record, serealizedData);
        const QByteArray headerBytes = MakeHeaderBytes(header, serealizedData.Size() - HeaderSize());
        if (static_cast<unsigned>(headerBytes.size()) != HeaderSize()) ESS_HALT("headerBytes.size() == HeaderSize()");
        ESS_ASSERT(serealizedData.Size() >= HeaderSize());
        std::memcpy(serealizedData.Data(), headerBytes.constData(), HeaderSize());
        return serealizedData;
    }

    // A packet that arrived whole but is not acceptable.
    class BadIncomingPacket : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Level 16 tag for control-command traces.
    const CvLogV2::Tag& SncCmdTag();

    // Level 16 tag under which received packets are traced.
    class TagPacket : public CvLogV2::UserTag
    {
    };
    const TagPacket& PacketTag();

    class Packet : boost::noncopyable
    {
    public:
        // Validates and decodes; raises BadIncomingPacket when the packet is not acceptable.
        Packet(int version, const PackHeader& header, const Utils::ByteArray& payload, const CommandList& commands);

        const PackHeader& Header() const { return m_header; }
        const Utils::ByteArray& Payload() const { return m_payload; }
        const std::string& CommandType() const { return m_commandType; }

        // The decoded record when the packet carries a T, else empty.
        template <class T>
        boost::shared_ptr<T> As() const
        {
            ESS_ASSERT(!m_commandType.empty() && m_data);
            if (m_commandType != RecordTypeName<T>()) return boost::shared_ptr<T>();
            T* res = dynamic_cast<T*>(m_data.get());
            ESS_ASSERT(res != 0);
            return boost::shared_ptr<T>(m_data, res);
        }

        // One-line text of a packet. With payloadHasHeader the array is the whole packet and
        // its header bytes are skipped. Data shows at most the first 16 payload bytes.
        static std::string ToString(const PackHeader& header, const Utils::ByteArray& payload,
                                    const std::string& typeName, bool withData, bool payloadHasHeader);
        std::string ToString(bool withData) const;

        [[noreturn]] void ThrowBadPacket(const std::string& reason) const;

        void WriteToLog(std::string prefix, CvLogV2::Log& log, bool asError) const;

    private:
        std::string Init(const CommandList& commands);

        std::int32_t m_version;
        PackHeader m_header;
        Utils::ByteArray m_payload;
        std::string m_commandType;
        ObjectPtr m_data;
    };

    namespace Detail
    {
        // The header part of a packet's text, up to and including "data[size]".
        std::string HeaderText(const PackHeader& header, const std::string& typeName, std::uint64_t dataSize);
    }
}
