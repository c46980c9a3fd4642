#include "SnProtocol/SnStream.h"

#include <QByteArray>
#include <QDataStream>

#include <boost/make_shared.hpp>

#include "Utils/StringUtils.h"

namespace SnProtocol
{
    PackReceiver::PackReceiver(int version, const CommandList& commands) : m_version(version), m_commands(commands) {}

    void PackReceiver::AddData(const Utils::ByteArray& chunk)
    {
        if (chunk.IsEmpty()) return;
        m_buffer.push_back(Chunk{chunk, 0});
        m_bufferSize += chunk.Size();
    }

    void PackReceiver::PeekBytes(unsigned bytesCount, const Sink& sink)
    {
        ESS_ASSERT(bytesCount <= m_bufferSize);
        unsigned bytesToExtract = bytesCount;
        while (bytesToExtract != 0)
        {
            ESS_ASSERT(!m_buffer.empty());
            Chunk& front = m_buffer.front();
            const unsigned available = front.data.Size() - front.offset;
            const unsigned take = available < bytesToExtract ? available : bytesToExtract;
            sink(front.data.Data() + front.offset, take);
            bytesToExtract -= take;
            if (take == available)
                m_buffer.pop_front();
            else
                front.offset += take;
        }
        ESS_ASSERT(bytesToExtract == 0);
        m_bufferSize -= bytesCount;
    }

    boost::shared_ptr<StreamPackHeader> PackReceiver::PeekHeader()
    {
        QByteArray headerBytes;
        headerBytes.reserve(static_cast<int>(HeaderSize()));
        PeekBytes(HeaderSize(), [&](const std::uint8_t* p, unsigned size) {
            headerBytes.append(reinterpret_cast<const char*>(p), static_cast<int>(size));
        });
        if (static_cast<unsigned>(headerBytes.size()) != HeaderSize()) ESS_HALT("headerBytes.size() == HeaderSize()");

        quint8 req = 0, silent = 0;
        qint32 cmd = 0, contextToDispatch = 0, contextToReply = 0, ver = 0;
        quint32 payloadSize = 0, crc = 0;
        QDataStream in(headerBytes);
        in >> req >> silent >> cmd >> contextToDispatch >> contextToReply >> ver >> payloadSize >> crc;

        auto h = boost::make_shared<StreamPackHeader>();
        h->req = req != 0;
        h->silent = silent != 0;
        h->cmd = CommandId(cmd);
        h->contextToDispatch = ContextId(contextToDispatch);
        h->contextToReply = ContextId(contextToReply);
        h->ver = ver;
        h->payloadSize = payloadSize;
        h->crc = crc;

        const std::uint32_t actual = HeaderCrc(*h);
        if (actual != h->crc)
            ESS_THROW_MSG(ESS::Exception, Utils::Utf8ToUnicode("CRC code mismatch: actual(" + std::to_string(actual) +
                                                               ") != expected(" + std::to_string(h->crc) + ")"));
        return h;
    }

    boost::shared_ptr<Packet> PackReceiver::NextPacket()
    {
        if (!m_header)
        {
            if (m_bufferSize < HeaderSize()) return {};
            auto h = PeekHeader();
            if (h->payloadSize > c_maxPayloadSize)
                ESS_THROW_MSG(BadIncomingPacket,
                              Utils::Utf8ToUnicode("Bad incoming packet " + Detail::HeaderText(*h, {}, h->payloadSize) +
                                                   "; payload size " + std::to_string(h->payloadSize) +
                                                   " exceeds the limit of " + std::to_string(c_maxPayloadSize)));
            m_header = h;
        }
        if (m_bufferSize < m_header->payloadSize) return {};

        Utils::ByteArray payload(m_header->payloadSize);
        PeekBytes(m_header->payloadSize, [&](const std::uint8_t* p, unsigned size) { payload.Append(p, size, false); });

        // The header is spent whether or not the packet is accepted: after a rejection the
        // following bytes are read as a new header, never as this header's payload.
        const boost::shared_ptr<StreamPackHeader> header = m_header;
        m_header.reset();
        return boost::make_shared<Packet>(m_version, *header, payload, m_commands);
    }
}
