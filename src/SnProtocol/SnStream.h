#pragma once

// Cuts a byte stream that arrives in chunks of any size back into packets.

#include <cstdint>
#include <deque>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "SnProtocol/SnCommand.h"
#include "SnProtocol/SnPacket.h"
#include "Utils/ByteArray.h"

namespace SnProtocol
{
    class PackReceiver : boost::noncopyable
    {
    public:
        PackReceiver(int version, const CommandList& commands);

        // Queues a chunk without copying its bytes; empty chunks are ignored.
        void AddData(const Utils::ByteArray& chunk);

        // The next complete, valid packet, or empty while the queued bytes do not hold one.
        // Raises ESS::Exception for a header whose checksum fails and BadIncomingPacket for a
        // header announcing more than c_maxPayloadSize bytes (both as soon as the header is
        // complete) or for a packet that does not validate. The bytes of a rejected header or
        // packet are gone; the stream cannot be resynchronised and should be dropped.
        boost::shared_ptr<Packet> NextPacket();

        std::uint64_t QueuedBytes() const { return m_bufferSize; }
        bool HeaderPending() const { return m_header != nullptr; }

    private:
        using Sink = boost::function<void(const std::uint8_t* p, unsigned size)>;

        // Both remove the bytes they read.
        void PeekBytes(unsigned bytesCount, const Sink& sink);
        boost::shared_ptr<StreamPackHeader> PeekHeader();

        // The front chunk keeps an offset instead of being cut, so a chunk holding many
        // packets is never copied.
        struct Chunk
        {
            Utils::ByteArray data;
            unsigned offset = 0;
        };

        const std::int32_t m_version;
        const CommandList& m_commands;
        std::uint64_t m_bufferSize = 0;
        std::deque<Chunk> m_buffer;
        boost::shared_ptr<StreamPackHeader> m_header;
    };
}
