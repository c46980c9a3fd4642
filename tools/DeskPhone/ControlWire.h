#pragma once

// The control packets a softphone exchanges with the engine: a 26-byte big-endian header
// (request flag, silent flag, command, two contexts, version, payload size, CRC-32 of the
// first 18 bytes) and a payload of the record's fields in order, each as its type code and
// value in msgpack.

#include <cstdint>
#include <string>
#include <vector>

namespace DeskPhone
{
    using Bytes = std::vector<std::uint8_t>;

    // Request ids: a record's place in the engine's request list.
    enum RequestCmd : std::int32_t
    {
        reqStreamStart = 0,
        reqStreamStop = 1,
        reqDtmf = 3,
        reqDtmfPlayer = 4,
        reqTestAudioDev = 12,
        reqSpkMp3Binary = 13,
    };

    // Response and event ids from the engine.
    enum ResponseCmd : std::int32_t
    {
        rspError = 0,
        rspClientInfo = 1,
        rspClientEvent = 2,
        rspDeviceLists = 3,
    };

    // Builds a record's payload field by field.
    class Fields
    {
    public:
        Fields& Bool(bool v);
        Fields& Text(const std::string& v);
        Fields& Blob(const Bytes& v);
        const std::string& Payload() const { return m_buf; }

    private:
        std::string m_buf;
    };

    Bytes Request(std::int32_t cmd, const Fields& fields);

    // One field of a received record: its type code and, for texts, the text (wide texts as
    // UTF-8); for numbers the value.
    struct Field
    {
        unsigned code = 0;
        std::string text;
        std::int64_t number = 0;
    };

    struct Response
    {
        bool request = false;
        bool crcOk = false;
        std::int32_t cmd = -1;
        std::vector<Field> fields;   // empty when the payload did not parse
        bool parsed = false;
    };

    // Cuts whole packets out of the control stream.
    class ResponseStream
    {
    public:
        void Put(const Bytes& chunk) { m_buf.insert(m_buf.end(), chunk.begin(), chunk.end()); }
        bool Take(Response& out);

    private:
        Bytes m_buf;
    };
}
