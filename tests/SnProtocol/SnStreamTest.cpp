// Cutting a chunked byte stream back into packets, and what bad bytes do to it.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SnProtocol/SnStream.h"
#include "SnTestRecords.h"

using namespace SnProtoTest;
using SnProtocol::BadIncomingPacket;
using SnProtocol::PackReceiver;

namespace
{
    // Four requests of different types and sizes, one of them spanning 300 payload bytes.
    struct Stream
    {
        Stream()
        {
            StreamStopData stop;
            stop.m_name = "call-1";
            GlobalState state;
            state.m_muted = true;
            SpkMp3Binary bin;
            std::vector<std::uint8_t> data(300);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
            bin.m_data = Bytes(data);
            packets = {SnProtocol::MakePacket(Header(true, 0), stop), SnProtocol::MakePacket(Header(true, 1, 1, 9), state),
                       SnProtocol::MakePacket(Header(true, 4), bin), SnProtocol::MakePacket(Header(true, 3), Dtmf("s", "*#"))};
            whole = Text(Concat(packets));
        }

        // "cmd:payload" of every packet, the form the checks compare.
        std::vector<std::string> Expected() const
        {
            std::vector<std::string> res;
            for (const auto& p : packets)
                res.push_back(std::to_string(static_cast<int>(p[5])) + ":" + Text(p).substr(26));
            return res;
        }

        std::vector<Utils::ByteArray> packets;
        std::string whole;
    };

    class Collector
    {
    public:
        Collector() : m_receiver(1, m_list) {}

        void Feed(const std::string& bytes)
        {
            m_receiver.AddData(FromText(bytes));
            while (auto p = m_receiver.NextPacket())
                got.push_back(std::to_string(p->Header().cmd.Value()) + ":" + Text(p->Payload()));
        }

        std::vector<std::string> got;
        PackReceiver& Receiver() { return m_receiver; }

    private:
        RequestList m_list;
        PackReceiver m_receiver;
    };

    // Feeds the bytes in random pieces and reads on past every rejection: anything but an
    // ESS exception (or a crash) fails the test.
    struct Rejections
    {
        int crc = 0;          // a header whose checksum does not match
        int badPacket = 0;    // a header or payload the packet checks refuse
    };

    // Bad bytes end up as rejections of the known kinds (anything else fails the test);
    // reading on after each must stay safe.
    Rejections FeedExpectingOnlyRejections(const std::string& bytes, std::mt19937& rng)
    {
        Rejections seen;
        RequestList list;
        PackReceiver r(1, list);
        std::size_t pos = 0;
        while (pos < bytes.size())
        {
            const std::size_t n = std::min<std::size_t>(bytes.size() - pos, 1 + rng() % 40);
            r.AddData(FromText(bytes.substr(pos, n)));
            pos += n;
            for (;;)
            {
                try
                {
                    if (!r.NextPacket()) break;
                }
                catch (const SnProtocol::BadIncomingPacket& e)
                {
                    EXPECT_EQ(0u, MessageOf(e).rfind("Bad incoming packet ", 0)) << MessageOf(e);
                    ++seen.badPacket;
                }
                catch (const ESS::Exception& e)
                {
                    if (MessageOf(e).rfind("CRC code mismatch: actual(", 0) == 0)
                        ++seen.crc;
                    else
                        ADD_FAILURE() << "unexpected rejection: " << MessageOf(e);
                }
            }
        }
        return seen;
    }
}

TEST(SnStream, EveryCutPositionYieldsTheSamePackets)
{
    const Stream s;
    for (std::size_t cut = 0; cut <= s.whole.size(); ++cut)
    {
        Collector c;
        c.Feed(s.whole.substr(0, cut));
        c.Receiver().AddData(Utils::ByteArray());
        c.Feed(s.whole.substr(cut));
        ASSERT_EQ(s.Expected(), c.got) << "cut at " << cut;
        EXPECT_EQ(0u, c.Receiver().QueuedBytes());
    }

    Collector byByte;
    for (char ch : s.whole) byByte.Feed(std::string(1, ch));
    EXPECT_EQ(s.Expected(), byByte.got);
}

TEST(SnStream, RandomChunksYieldTheSamePackets)
{
    const Stream s;
    std::mt19937 rng(20261212);
    for (int round = 0; round < 300; ++round)
    {
        Collector c;
        // Several copies of the stream in one go, cut at random.
        const std::string bytes = s.whole + s.whole + s.whole;
        std::size_t pos = 0;
        while (pos < bytes.size())
        {
            const std::size_t n = std::min<std::size_t>(bytes.size() - pos, rng() % 120);
            c.Feed(bytes.substr(pos, n));
            pos += n;
        }
        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i)
            for (const auto& e : s.Expected()) expected.push_back(e);
        ASSERT_EQ(expected, c.got) << "round " << round;
    }
}

TEST(SnStream, PartialHeaderTakesNothingAndCompleteHeaderWaitsForPayload)
{
    const Stream s;
    Collector c;
    c.Feed(s.whole.substr(0, 25));
    EXPECT_EQ(25u, c.Receiver().QueuedBytes());
    EXPECT_FALSE(c.Receiver().HeaderPending());

    c.Feed(s.whole.substr(25, 2));
    EXPECT_TRUE(c.Receiver().HeaderPending());
    EXPECT_EQ(1u, c.Receiver().QueuedBytes());
    EXPECT_TRUE(c.got.empty());

    // The rest of the first packet and the start of the next arrive together.
    c.Feed(s.whole.substr(27, s.packets[0].Size() - 27 + 3));
    ASSERT_EQ(1u, c.got.size());
    EXPECT_FALSE(c.Receiver().HeaderPending());
    EXPECT_EQ(3u, c.Receiver().QueuedBytes());
}

TEST(SnStream, AfterARejectionTheNextBytesStartANewHeader)
{
    const Stream s;
    RequestList list;
    PackReceiver r(1, list);
    r.AddData(RawPacket(Header(true, 77), Payload(Dtmf("a", "1"))));
    r.AddData(s.packets[3]);
    EXPECT_THROW(r.NextPacket(), BadIncomingPacket);
    auto p = r.NextPacket();
    ASSERT_TRUE(p);
    EXPECT_EQ("*#", p->As<DtmfData>()->m_digits);
}

TEST(SnStream, EverySingleBitFlipIsCaughtOrHarmless)
{
    // Thousands of expected rejections: the stack walk of each would dominate the run.
    ESS::ExceptionStackTraceScopedDisabler noTrace;
    const Stream s;
    std::mt19937 rng(7);
    for (std::size_t byte = 0; byte < s.whole.size(); ++byte)
    {
        for (int bit = 0; bit < 8; ++bit)
        {
            std::string bytes = s.whole;
            bytes[byte] = static_cast<char>(bytes[byte] ^ (1 << bit));
            // A flag byte reads as set when non-zero, so only a flip that changes that is seen.
            const bool flagChanged = byte < 2 && ((s.whole[byte] != 0) != (bytes[byte] != 0));
            const bool checkedHeaderByte = flagChanged || (byte >= 2 && byte < 18) || (byte >= 22 && byte < 26);
            if (checkedHeaderByte)
            {
                // The first header's checksum sees every flip of the bytes it covers.
                RequestList list;
                PackReceiver r(1, list);
                r.AddData(FromText(bytes));
                try
                {
                    r.NextPacket();
                    ADD_FAILURE() << "flip at " << byte << ":" << bit << " passed";
                }
                catch (const ESS::Exception& e)
                {
                    EXPECT_EQ(0u, MessageOf(e).rfind("CRC code mismatch: actual(", 0));
                }
            }
            else
            {
                FeedExpectingOnlyRejections(bytes, rng);
            }
        }
    }
}

TEST(SnStream, GarbageNeverCrashes)
{
    ESS::ExceptionStackTraceScopedDisabler noTrace;
    std::mt19937 rng(99);
    const Stream s;
    int crc = 0;
    for (int round = 0; round < 300; ++round)
    {
        std::string bytes(1 + rng() % 400, '\0');
        for (char& ch : bytes) ch = static_cast<char>(rng());
        // Half the rounds start with a valid packet so that the garbage meets a live receiver.
        if (round % 2 == 0) bytes = Text(s.packets[round % 4]) + bytes;
        crc += FeedExpectingOnlyRejections(bytes, rng).crc;
    }
    // Random headers fail their checksum: the garbage was seen and refused as such.
    EXPECT_GT(crc, 100);
}
