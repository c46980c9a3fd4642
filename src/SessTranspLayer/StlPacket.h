#pragma once

// Session packets: a 32-byte big-endian header (magic, source id, session id, packet number,
// command, data size, data CRC, header CRC) followed by the data bytes, and the parser that
// pulls whole, checked packets out of the byte stream the link delivers.

#include <cstdint>
#include <memory>
#include <string>

#include "CvMeta/CvMetaEnum.h"
#include "Utils/ByteArray.h"

namespace SessTranspLayer
{
    // The value is the command's 16-bit code on the wire.
    CVMETA_SMART_ENUM(StlCmd, cmdConnect, cmdConnected, cmdDisc, cmdDisconnected, cmdPing, cmdPong,
                      cmdData, nonInitialize);

    struct StlPacket
    {
        static constexpr std::uint32_t c_magic = 0x45006FA9;
        static constexpr std::uint32_t c_headerSize = 32;

        // A record for the parser to fill.
        StlPacket() = default;

        // A packet to send; the data is shared with the caller's array, not copied.
        StlPacket(std::uint64_t srcId, std::uint32_t sessionId, std::uint16_t packetNum, StlCmd cmd,
                  const Utils::ByteArray& data);

        // "Cmd:{}, SessionId:{}, num:{}, sz:{}"
        std::string ToString() const;

        // The command's name, or the code followed by "(Can`t resolve)" for a code without one.
        std::string CmdText() const;

        std::uint32_t m_magic = c_magic;
        std::uint64_t m_srcId = 0;
        std::uint32_t m_sessionId = 0;
        std::uint16_t m_packetNum = 0;
        // The raw code: a received packet keeps whatever code arrived, named or not.
        std::uint16_t m_cmd = StlCmd::nonInitialize;
        std::uint32_t m_dataSize = 0;
        std::uint32_t m_dataCrc = 0;
        std::uint32_t m_headerCrc = 0;
        Utils::ByteArray m_data;
    };

    // The standard CRC-32 (IEEE 802.3, zlib); 0 for no bytes.
    std::uint32_t StlCrc32(const void* p, std::uint32_t size);

    class StlPacketSerializer
    {
    public:
        // maxPacketSize: the largest whole session packet (header and data) the peer may send.
        // A header announcing more is treated as damaged, so that a bad size cannot make the
        // parser wait and buffer without bound.
        explicit StlPacketSerializer(std::uint32_t maxPacketSize);

        StlPacketSerializer(const StlPacketSerializer&) = delete;
        StlPacketSerializer& operator=(const StlPacketSerializer&) = delete;

        static Utils::ByteArray Serialize(const StlPacket& p);

        // Appends a received chunk and returns the first whole, checked packet the buffer
        // holds, or null. A chunk may complete several packets: call TakePacket until it
        // returns null to get the others.
        std::unique_ptr<StlPacket> ProcessData(const Utils::ByteArray& chunk);

        // The next whole, checked packet already buffered, or null.
        std::unique_ptr<StlPacket> TakePacket();

        // Forgets every buffered byte; the storage is kept.
        void Clear();

        // Bytes buffered and not yet consumed.
        std::uint32_t BufferSize() const;

        std::uint32_t MaxPacketSize() const { return m_maxPacketSize; }

    private:
        void AppendChunk(const Utils::ByteArray& chunk);

        const std::uint32_t m_maxPacketSize;
        Utils::ByteArray m_buff;
        // Bytes at the front of m_buff that are already consumed; dropped on the next append,
        // so that taking several packets from one chunk copies the rest of the buffer once.
        std::uint32_t m_begin = 0;
    };
}
