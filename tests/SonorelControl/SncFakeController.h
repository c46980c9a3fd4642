#pragma once

// The controller's side of the control connection, for the tests: a plain loopback listener
// (TestSupport::LoopbackSocket), and the wire form written by hand
// from the protocol tables (header fields big-endian with zlib's CRC-32; each record field as
// its type code and value, packed with msgpack-c's packer), so that our own encoder and
// decoder take no part on this side.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <gtest/gtest.h>
#include <msgpack.hpp>

#include "Support/LoopbackSocket.h"
#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"
#include "Utils/DelayInit.h"

namespace SncTest
{
    constexpr unsigned c_waitMs = 5000;

    // Start-up work that message threads need; death tests run in a fresh process, since a
    // forked child would have no net thread.
    class StartupEnv : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            if (!Utils::DelayInitHost::Instance().InitDone()) Utils::DelayInitHost::Instance().DoInit();
        }
    };
    inline ::testing::Environment* const g_startupEnv = ::testing::AddGlobalTestEnvironment(new StartupEnv);

    const std::string c_marker = "TcpTranspCmd Disc";

    using RawSocket = TestSupport::LoopbackSocket;

    // ---- The packet header: 26 bytes, big-endian, CRC-32 over bytes 0 to 17.

    inline void PutBe32(std::string& s, std::uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
    }

    inline std::uint32_t GetBe32(const std::string& s, std::size_t pos)
    {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[pos + i]);
        return v;
    }

    inline std::uint32_t Crc32(const std::string& bytes)
    {
        return static_cast<std::uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    }

    struct HeaderFields
    {
        std::uint8_t req = 1;
        std::uint8_t silent = 0;
        std::int32_t cmd = 0;
        std::int32_t contextToDispatch = 0;
        std::int32_t contextToReply = 0;
        std::int32_t ver = 1;
    };

    // crcDelta spoils the checksum on purpose.
    inline std::string Header(const HeaderFields& h, std::uint32_t payloadSize, std::uint32_t crcDelta = 0)
    {
        std::string s;
        s.push_back(static_cast<char>(h.req));
        s.push_back(static_cast<char>(h.silent));
        PutBe32(s, static_cast<std::uint32_t>(h.cmd));
        PutBe32(s, static_cast<std::uint32_t>(h.contextToDispatch));
        PutBe32(s, static_cast<std::uint32_t>(h.contextToReply));
        PutBe32(s, static_cast<std::uint32_t>(h.ver));
        const std::uint32_t crc = Crc32(s) + crcDelta;
        PutBe32(s, payloadSize);
        PutBe32(s, crc);
        return s;
    }

    inline std::string Packet(const HeaderFields& h, const std::string& payload)
    {
        return Header(h, static_cast<std::uint32_t>(payload.size())) + payload;
    }

    // A request as the controller sends it.
    inline std::string Request(std::int32_t cmd, const std::string& payload)
    {
        HeaderFields h;
        h.cmd = cmd;
        return Packet(h, payload);
    }

    struct WirePacket
    {
        HeaderFields header;
        bool crcOk = false;
        std::string payload;
    };

    // One whole packet from the socket; none when the stream ends or stalls first.
    inline boost::optional<WirePacket> ReadPacket(RawSocket& s)
    {
        const std::string h = s.ReadExactly(26);
        if (h.size() != 26) return boost::none;
        WirePacket p;
        p.header.req = static_cast<std::uint8_t>(h[0]);
        p.header.silent = static_cast<std::uint8_t>(h[1]);
        p.header.cmd = static_cast<std::int32_t>(GetBe32(h, 2));
        p.header.contextToDispatch = static_cast<std::int32_t>(GetBe32(h, 6));
        p.header.contextToReply = static_cast<std::int32_t>(GetBe32(h, 10));
        p.header.ver = static_cast<std::int32_t>(GetBe32(h, 14));
        p.crcOk = Crc32(h.substr(0, 18)) == GetBe32(h, 22);
        const std::uint32_t size = GetBe32(h, 18);
        p.payload = s.ReadExactly(size);
        if (p.payload.size() != size) return boost::none;
        return p;
    }

    // ---- Record payloads: per field the type code, then the value.

    class Fields
    {
    public:
        Fields() : m_pk(m_buf) {}

        Fields& Bool(bool v)
        {
            Code(0);
            m_pk.pack_uint8(v ? 1 : 0);
            return *this;
        }
        Fields& Int(std::int32_t v)
        {
            Code(3);
            m_pk.pack_int32(v);
            return *this;
        }
        // Always the 32-bit float item (0xca).
        Fields& Float(float v)
        {
            Code(8);
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof(bits));
            std::string s(1, static_cast<char>(0xca));
            PutBe32(s, bits);
            m_buf.write(s.data(), s.size());
            return *this;
        }
        // A raw item with the old headers (fix raw, 0xda, 0xdb).
        Fields& Text(const std::string& v)
        {
            Code(10);
            m_pk.pack_v4raw(static_cast<std::uint32_t>(v.size()));
            if (!v.empty()) m_pk.pack_v4raw_body(v.data(), static_cast<std::uint32_t>(v.size()));
            return *this;
        }
        // UTF-16 code units, count first (the tests use the basic plane only).
        Fields& Wide(const std::wstring& v)
        {
            Code(11);
            m_pk.pack_uint32(static_cast<std::uint32_t>(v.size()));
            for (wchar_t c : v) m_pk.pack_uint16(static_cast<std::uint16_t>(c));
            return *this;
        }
        // Size first; a raw item follows unless the array is empty.
        Fields& Blob(const std::string& v)
        {
            Code(12);
            m_pk.pack_uint32(static_cast<std::uint32_t>(v.size()));
            if (!v.empty())
            {
                m_pk.pack_v4raw(static_cast<std::uint32_t>(v.size()));
                m_pk.pack_v4raw_body(v.data(), static_cast<std::uint32_t>(v.size()));
            }
            return *this;
        }
        Fields& SmartEnum(std::int32_t v)
        {
            Code(14);
            m_pk.pack_int32(v);
            return *this;
        }
        // The items follow, each as a field; nested records have no code of their own.
        Fields& Vector(std::uint32_t count)
        {
            Code(15);
            m_pk.pack_uint32(count);
            return *this;
        }

        std::string Payload() const { return std::string(m_buf.data(), m_buf.size()); }

    private:
        void Code(std::uint8_t code) { m_pk.pack_uint8(code); }

        msgpack::sbuffer m_buf;
        msgpack::packer<msgpack::sbuffer> m_pk;
    };

    // Reads a payload back item by item.
    class FieldReader
    {
    public:
        explicit FieldReader(const std::string& payload) : m_payload(payload) {}

        std::uint64_t Code() { return Next().as<std::uint64_t>(); }
        bool Bool()
        {
            EXPECT_EQ(0u, Code());
            return Next().as<std::uint64_t>() != 0;
        }
        std::wstring Wide()
        {
            EXPECT_EQ(11u, Code());
            const auto n = Next().as<std::uint32_t>();
            std::wstring s;
            for (std::uint32_t i = 0; i < n; ++i) s.push_back(static_cast<wchar_t>(Next().as<std::uint16_t>()));
            return s;
        }
        bool AtEnd() const { return m_offset == m_payload.size(); }

    private:
        msgpack::object Next()
        {
            m_handles.push_back(msgpack::unpack(m_payload.data(), m_payload.size(), m_offset));
            return m_handles.back().get();
        }

        std::string m_payload;
        std::size_t m_offset = 0;
        std::vector<msgpack::object_handle> m_handles;
    };

    // ---- Log capture

    // Keeps the texts of every record written while it lives, and puts the previous
    // directions back afterwards.
    class LogCapture
    {
    public:
        LogCapture() : m_saved(CvLogV2::GetLogRoot().Directions())
        {
            auto dev = std::make_shared<Device>(*this);
            CvLogV2::GetLogRoot().ChangeDirections(
                [&](CvLogV2::LogDirections& d) { d.Add("snc-test", CvLogV2::CreateCsvFormatter(), dev); });
        }
        ~LogCapture()
        {
            CvLogV2::LogDirections saved = m_saved;
            CvLogV2::GetLogRoot().ChangeDirections([&](CvLogV2::LogDirections& d) { d = saved; });
        }
        LogCapture(const LogCapture&) = delete;
        LogCapture& operator=(const LogCapture&) = delete;

        std::vector<std::wstring> Texts() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_texts;
        }
        std::vector<std::wstring> Containing(const std::wstring& part) const
        {
            std::vector<std::wstring> res;
            for (const auto& t : Texts())
                if (t.find(part) != std::wstring::npos) res.push_back(t);
            return res;
        }

    private:
        class Device : public CvLogV2::IOutputDevice
        {
        public:
            explicit Device(LogCapture& owner) : m_owner(owner) {}
            void Write(const std::wstring& text) override
            {
                std::lock_guard<std::mutex> lock(m_owner.m_mutex);
                m_owner.m_texts.push_back(text);
            }

        private:
            LogCapture& m_owner;
        };

        CvLogV2::LogDirections m_saved;
        mutable std::mutex m_mutex;
        std::vector<std::wstring> m_texts;
    };
}
