#pragma once

// The controller's side of the control connection, for the tests: a plain loopback listener
// (TestSupport::LoopbackSocket), and the wire form written by hand from the protocol tables
// (DesktopWire/ControlWire.h: header fields big-endian with zlib's CRC-32; each record field as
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

#include "DesktopWire/ControlWire.h"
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

    // ---- The wire form (DesktopWire/ControlWire.h): the 26-byte header, packets, record fields.

    using DesktopWire::Crc32;
    using DesktopWire::GetBe32;
    using DesktopWire::Header;
    using DesktopWire::HeaderFields;
    using DesktopWire::Packet;
    using DesktopWire::PutBe32;
    using DesktopWire::Request;
    using Fields = DesktopWire::Fields;

    struct WirePacket
    {
        HeaderFields header;
        bool crcOk = false;
        std::string payload;
    };

    // One whole packet from the socket; none when the stream ends or stalls first.
    inline boost::optional<WirePacket> ReadPacket(RawSocket& s)
    {
        const std::string h = s.ReadExactly(DesktopWire::c_controlHeader);
        if (h.size() != DesktopWire::c_controlHeader) return boost::none;
        const DesktopWire::ParsedHeader parsed = DesktopWire::ParseHeader(h);
        WirePacket p;
        p.header = parsed.fields;
        p.crcOk = parsed.crcOk;
        const std::uint32_t size = parsed.payloadSize;
        p.payload = s.ReadExactly(size);
        if (p.payload.size() != size) return boost::none;
        return p;
    }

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
