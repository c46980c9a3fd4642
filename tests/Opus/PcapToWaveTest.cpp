/*
 * Runs the PcapToWave entry on text dumps written to a temporary directory and checks its exit
 * code, its two output streams and the WAV file it leaves beside the input. ToneDump builds the
 * good input by encoding a sine, putting an RTP header before each packet and printing the bytes
 * as hex blocks. ReadWavSamples then takes the samples back out of the result, so the main test
 * covers the path from dump to sound. The failure cases append a broken block to good packets and
 * expect no output file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "Opus/OpusCpp.h"
#include "Opus/PcapToWave.h"
#include "Opus/SpeechLike.h"
#include "Support/TempDir.h"

namespace
{
    namespace fs = boost::filesystem;

    // Puts the whole packet on one line, so each packet adds exactly one line to a dump; the line
    // number expected by the bad hex case depends on that.
    std::string HexBlock(const std::vector<unsigned char>& bytes)
    {
        std::string s = "{ ";
        // One printed byte such as "0x80, " takes 6 characters and a terminator, 7 of the 8.
        char buf[8];
        for (unsigned char b : bytes)
        {
            std::snprintf(buf, sizeof(buf), "0x%02x, ", b);
            s += buf;
        }
        return s + "}\n";
    }

    // RTP packets of a tone encoded at 16 kHz, 20 ms each, as the dump text.
    std::string ToneDump(double hz, int packets)
    {
        Opus::EncoderParams p;
        p.m_sampleRate = 16000;
        p.m_bitrate = 32000;
        Opus::Encoder enc(p);
        const auto tone = TestSupport::Tone(16000, hz, static_cast<std::size_t>(packets) * 320);
        std::string text = "// captured\n";
        for (int i = 0; i < packets; ++i)
        {
            std::vector<short> frame(tone.begin() + i * 320, tone.begin() + (i + 1) * 320);
            std::vector<unsigned char> pkt(1500);
            auto r = enc.Encode(CvDsp::RawFrame<short>(frame.data(), 320), pkt.data(), 1500);
            pkt.resize(*r.m_value);
            const unsigned ts = static_cast<unsigned>(i) * 320;
            // A 12-byte RTP header: version 2 with no extras, payload type 0x68 = 104, then
            // sequence number and timestamp with the high byte first, then a fixed source id.
            // Packet 2 has timestamp 640, sent as 00 00 02 80.
            std::vector<unsigned char> rtp = {0x80, 0x68, static_cast<unsigned char>(i >> 8),
                                              static_cast<unsigned char>(i), static_cast<unsigned char>(ts >> 24),
                                              static_cast<unsigned char>(ts >> 16), static_cast<unsigned char>(ts >> 8),
                                              static_cast<unsigned char>(ts), 0x11, 0x22, 0x33, 0x44};
            rtp.insert(rtp.end(), pkt.begin(), pkt.end());
            text += HexBlock(rtp);
        }
        return text;
    }

    // Looks for the first "data" tag instead of assuming a header length, skips the 4-byte tag and
    // the 4-byte size, and takes all that follows to the end of the file as 16-bit samples. The
    // size field itself is not compared with the file.
    std::vector<short> ReadWavSamples(const fs::path& path)
    {
        std::ifstream f(path.string(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto pos = bytes.find("data");
        EXPECT_NE(pos, std::string::npos);
        std::vector<short> s((bytes.size() - pos - 8) / 2);
        if (!s.empty()) std::memcpy(s.data(), bytes.data() + pos + 8, s.size() * 2);
        return s;
    }

    struct EntryRun
    {
        int code;
        std::string out;
        std::string err;
    };

    // Calls the entry in this process with string streams, so a test can tell what went to out
    // from what went to err.
    EntryRun RunEntry(std::vector<std::string> args)
    {
        Utils::ArgStringList list;
        for (auto& a : args) list.push_back(a);
        std::ostringstream out, err;
        const int code = Opus::PcapToWave(list, out, err);
        return EntryRun{code, out.str(), err.str()};
    }

    void Write(const fs::path& p, const std::string& text)
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the entry opens it.
        std::ofstream(p.string()) << text;
    }

    TEST(PcapToWave, ToneDumpBecomesAWavWithTheSameTone)
    {
        TestSupport::TempDir dir;
        const fs::path in = dir.Path() / "call.txt";
        Write(in, ToneDump(600.0, 50));

        const EntryRun r = RunEntry({in.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        // All 50 packets have to decode to exactly 320 samples for average, minimum and maximum to
        // agree.
        EXPECT_NE(r.out.find("Samples: avg = 320 min = 320 max = 320 count = 50 "), std::string::npos) << r.out;

        const auto samples = ReadWavSamples(in.string() + ".wav");
        ASSERT_EQ(samples.size(), 50u * 320u);
        // Past the codec's start-up, the tone's frequency is kept.
        EXPECT_NEAR(TestSupport::ZeroCrossingHz(std::vector<short>(samples.begin() + 1600, samples.end()), 16000),
                    600.0, 6.0);
    }

    TEST(PcapToWave, EmptyListGivesHeaderOnly)
    {
        TestSupport::TempDir dir;
        const fs::path in = dir.Path() / "none.txt";
        // Text without braces holds no packets, which is a success: exit code 0, statistics marked
        // empty and a WAV file without samples.
        Write(in, "no packets here\n");
        const EntryRun r = RunEntry({in.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "Stats:\nPayload: (empty)\nSamples: (empty)\n");
        EXPECT_TRUE(ReadWavSamples(in.string() + ".wav").empty());
    }

    TEST(PcapToWave, WrongUsePrintsUsage)
    {
        // One file name is required, so both none and two are wrong; the usage text goes to out
        // although the code is -1.
        for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}})
        {
            const EntryRun r = RunEntry(args);
            EXPECT_EQ(r.code, -1);
            EXPECT_EQ(r.out, "Usage: Sonorel /entry PcapToWave <file_name>\n");
        }
    }

    // The name becomes the test's suffix, text is appended to a good dump, and report is a piece
    // of the expected message on err.
    struct BadInput
    {
        const char* name;
        std::string text;
        std::string report;
    };

    class PcapToWaveBadInput : public testing::TestWithParam<BadInput>
    {
    };

    // A bad packet anywhere, even after good ones, leaves no WAV file at all.
    TEST_P(PcapToWaveBadInput, StopsWithTheCheckAndWritesNoWav)
    {
        TestSupport::TempDir dir;
        const fs::path in = dir.Path() / "bad.txt";
        Write(in, ToneDump(440.0, 3) + GetParam().text);
        const EntryRun r = RunEntry({in.string()});
        EXPECT_EQ(r.code, -1);
        EXPECT_NE(r.err.find(GetParam().report), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(in.string() + ".wav"));
        // The partial file has to be gone as well, not just the finished name.
        EXPECT_FALSE(fs::exists(in.string() + ".wav.part"));
    }

    // HeaderOnly has exactly 12 bytes and so an empty payload, while Short ends inside the header.
    // An upper-case 0X prefix is not taken as a byte, so that block counts as empty. The payload
    // 0x03 of NotOpus announces a frame count byte that does not follow, which libopus rejects.
    INSTANTIATE_TEST_SUITE_P(
        Cases, PcapToWaveBadInput,
        testing::Values(
            BadInput{"HeaderOnly", "{ 0x80,0x6f,0x00,0x01,0x00,0x00,0x00,0xa0,0x11,0x22,0x33,0x44 }", "!arr.isEmpty()"},
            BadInput{"StrayClose", "} {0x80}", "iEnd > i"}, BadInput{"Unclosed", "{ 0x80, 0x6f", "iEnd >= 0"},
            BadInput{"UpperCasePrefixOnly", "{ 0X80, 0X6f }", "!arr.isEmpty()"},
            BadInput{"Short", "{ 0x80, 0x6f, 0x00 }", "pack.size() >= c_headerSize"},
            BadInput{"BadHexWithItsLine", "{ 0x80, 0x6f,\n 0x00, 0xZZ }", "bad hex byte '0xZZ' on line 6"},
            BadInput{"NotOpus", "{ 0x80,0x6f,0x00,0x01,0x00,0x00,0x00,0xa0,0x11,0x22,0x33,0x44, 0x03 }",
                     "OPUS_INVALID_PACKET"}),
        [](const testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

    TEST(PcapToWave, MissingFile)
    {
        // A file that cannot be opened ends in the same -1 and a message on err; no exception
        // leaves the entry.
        const EntryRun r = RunEntry({"/nonexistent/dump.txt"});
        EXPECT_EQ(r.code, -1);
        EXPECT_NE(r.err.find("fRes"), std::string::npos) << r.err;
    }
}
