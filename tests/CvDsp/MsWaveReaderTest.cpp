/*
 * Checks the G.711 expansions, the WAVE reader and the reading of special-grid keys from a wave
 * file. Samples are packed as PCM, A-law or mu-law, wrapped by WaveBytes according to a WaveSpec,
 * and then either written to a temporary file or handed to the reader in memory. The reader parses
 * the file in its constructor, and iterators walk one channel each while the reader counts them.
 * Bad content raises BadFormat, a missing file raises OpenError, and misuse by the caller is an
 * assertion.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <spandsp.h>

#include "CvDsp/ReadDtmfFromWave.h"
#include "DtmfSignals.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "Utils/G711.h"
#include "Utils/MsWaveReader.h"
#include "WaveFiles.h"

using namespace DtmfTest;
using Utils::MsWaveReader;

namespace
{
    std::string Encode(const Samples& s, std::uint8_t (*enc)(int))
    {
        std::string out;
        for (auto v : s) out += static_cast<char>(enc(v));
        return out;
    }

    // Wrapped so that both encoders have the one signature Encode takes.
    std::uint8_t ToAlaw(int v) { return ::linear_to_alaw(v); }
    std::uint8_t ToUlaw(int v) { return ::linear_to_ulaw(v); }

    // The special key "1" for 100 ms between silences, at the given rate.
    Samples SpecialOne(int rate)
    {
        Samples s(static_cast<std::size_t>(rate / 10), 0);
        // Time is n / rate, so every second sample at 16000 Hz equals the 8000 Hz signal. The peak
        // cannot exceed 2 * 7212 = 14424, so nothing is clipped.
        for (int n = 0; n < rate / 10; ++n)
            s.push_back(Clip(7212 * (std::sin(2 * c_pi * 1721 * n / rate) + std::sin(2 * c_pi * 2301 * n / rate))));
        s.resize(s.size() + static_cast<std::size_t>(rate / 10), 0);
        return s;
    }

    Samples Interleave(const Samples& a, const Samples& b)
    {
        Samples out;
        // The shorter channel is padded with silence: key string "12" gives 3520 samples, "9" only
        // 1760.
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
        {
            out.push_back(i < a.size() ? a[i] : 0);
            out.push_back(i < b.size() ? b[i] : 0);
        }
        return out;
    }

    std::string ReadKeys(const std::string& bytes)
    {
        TestSupport::TempDir dir;
        WriteFile(dir.Path() / "in.wav", bytes);
        // The flag selects the special grid, which is why a standard key 1 must come back as no
        // key.
        return CvDsp::ReadDtmfFromWave((dir.Path() / "in.wav").string(), true);
    }

    // Starts from the default spec, 16-bit mono PCM at 8000 Hz, so a row states just what it
    // changes.
    WaveSpec With(void (*edit)(WaveSpec&))
    {
        WaveSpec w;
        edit(w);
        return w;
    }
}

TEST(G711, ExpansionsMatchTheReferenceCodec)
{
    for (int c = 0; c < 256; ++c)
    {
        const auto b = static_cast<std::uint8_t>(c);
        ASSERT_EQ(Utils::AlawToLinear(b), ::alaw_to_linear(b)) << c;
        ASSERT_EQ(Utils::MulawToLinear(b), ::ulaw_to_linear(b)) << c;
    }
    // The largest positive codes are also pinned as plain numbers, independent of spandsp.
    EXPECT_EQ(Utils::AlawToLinear(0xAA), 32256);
    EXPECT_EQ(Utils::MulawToLinear(0x80), 32124);
}

TEST(MsWaveReader, FindsSpecialKeysInEachSupportedLayout)
{
    const Samples one = SpecialOne(8000);
    const Samples standard = Generated("1", false, -10);
    struct Row { const char* name; WaveSpec spec; std::string data; const char* keys; } const rows[] = {
        {"16-bit PCM", WaveSpec{}, Pcm16(one), "1"},
        {"standard keys are not special ones", WaveSpec{}, Pcm16(standard), ""},
        {"A-law", With([](WaveSpec& w) { w.format = 6; w.bits = 8; }), Encode(one, ToAlaw), "1"},
        {"mu-law", With([](WaveSpec& w) { w.format = 7; w.bits = 8; }), Encode(one, ToUlaw), "1"},
        {"stereo: the first channel only", With([](WaveSpec& w) { w.channels = 2; }),
         Pcm16(Interleave(Generated("12", true, -10), Generated("9", true, -10))), "12"},
        {"a chunk before the data", With([](WaveSpec& w) { w.beforeData = Chunk("LIST", "INFOabcd"); }), Pcm16(one), "1"},
        {"an empty chunk is skipped", With([](WaveSpec& w) { w.beforeData = Chunk("fact", ""); }), Pcm16(one), "1"},
        {"a longer format chunk", With([](WaveSpec& w) { w.fmtSize = 18; }), Pcm16(one), "1"},
        {"16 kHz taken at every second sample", With([](WaveSpec& w) { w.rate = 16000; }), Pcm16(SpecialOne(16000)), "1"},
    };
    for (const Row& r : rows) EXPECT_EQ(ReadKeys(WaveBytes(r.spec, r.data)), r.keys) << r.name;
}

TEST(MsWaveReader, IteratorSignExtendsEveryWidthAndKeepsChannelsApart)
{
    // Each data string is one stereo frame, low byte first: fe ff ff is -2 and 01 00 80 is
    // -8388607 in 24 bits. The explicit lengths matter because a std::string built from a bare
    // literal stops at its first zero byte.
    struct Row { std::uint16_t bits; std::string data; int ch0; int ch1; } const rows[] = {
        {8, "\x80\x7f", -128, 127},
        {16, std::string("\x00\x80\xff\x7f", 4), -32768, 32767},
        {24, std::string("\xfe\xff\xff\x01\x00\x80", 6), -2, -8388607},
        {32, std::string("\xff\xff\xff\xff\x00\x00\x00\x80", 8), -1, INT32_MIN},
    };
    for (const Row& r : rows)
    {
        WaveSpec w;
        w.channels = 2;
        w.bits = r.bits;
        // The frame is stored twice, so a step that is not a whole frame (6 bytes for 24-bit
        // stereo) would read a different value after Next.
        MsWaveReader reader(QByteArray::fromStdString(WaveBytes(w, r.data + r.data)));
        // Declared after the reader so that they are destroyed before it; the reader asserts that
        // no iterator is left when it goes.
        MsWaveReader::Iterator c0(reader, 0), c1(reader, 1);
        EXPECT_EQ(c0.SamplesCount(), 2);
        EXPECT_EQ(c0.Get(), r.ch0) << r.bits;
        EXPECT_EQ(c1.Get(), r.ch1) << r.bits;
        c1.Next();
        EXPECT_EQ(c1.Get(), r.ch1) << r.bits;
        c1.Next();
        EXPECT_TRUE(c1.AtEnd());
        EXPECT_ESS_ASSERT(c1.Get(), "m_pos < m_samplesCount");
    }
}

TEST(MsWaveReader, RefusesWhatItCannotReadWithBadFormat)
{
    const std::string good = WaveBytes(WaveSpec{}, Pcm16(Silence(100)));
    // Overwrites bytes in a copy of the good file without changing its length. The identifiers
    // stand at offsets 0 and 8, the format chunk's size at 16 (0e 00 00 00 is 14), and the data
    // chunk starts at 36.
    auto patched = [&](std::size_t at, const std::string& bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    struct Row { const char* name; std::string file; } const rows[] = {
        {"not RIFF", patched(0, "RIFX")},
        {"not WAVE", patched(8, "AVI ")},
        {"first chunk not fmt", WaveBytes(With([](WaveSpec& w) { w.firstId = "LIST"; }), Pcm16(Silence(10)))},
        {"format chunk of 14 bytes", patched(16, std::string("\x0e\0\0\0", 4))},
        {"format chunk past the end", patched(16, std::string("\xff\xff\xff\x7f", 4))},
        {"data chunk cut short", good.substr(0, good.size() - 1)},
        {"no data chunk", WaveBytes(WaveSpec{}, "").substr(0, 36) + Chunk("LIST", "abcd")},
        {"empty data chunk", WaveBytes(WaveSpec{}, "")},
        {"only the RIFF header", good.substr(0, 12)},
        {"empty file", ""},
        {"rate below 8000 Hz", WaveBytes(With([](WaveSpec& w) { w.rate = 7999; }), Pcm16(Silence(10)))},
        {"format tag 0", WaveBytes(With([](WaveSpec& w) { w.format = 0; }), Pcm16(Silence(10)))},
        {"format tag without a decoder", WaveBytes(With([](WaveSpec& w) { w.format = 3; }), Pcm16(Silence(10)))},
        {"no channels", WaveBytes(With([](WaveSpec& w) { w.channels = 0; }), Pcm16(Silence(10)))},
        {"0 bits per sample", WaveBytes(With([](WaveSpec& w) { w.bits = 0; }), Pcm16(Silence(10)))},
        {"12 bits per sample", WaveBytes(With([](WaveSpec& w) { w.bits = 12; }), Pcm16(Silence(10)))},
        {"40 bits per sample", WaveBytes(With([](WaveSpec& w) { w.bits = 40; }), Pcm16(Silence(10)))},
    };
    for (const Row& r : rows)
    {
        // A plain try block instead of EXPECT_THROW, because the message is checked too. Another
        // exception type is not caught here and fails the test.
        try
        {
            MsWaveReader reader(QByteArray::fromStdString(r.file));
            ADD_FAILURE() << r.name << ": accepted";
        }
        catch (const Utils::MsWaveBase::BadFormat& e)
        {
            EXPECT_NE(std::string(e.what()).find("BadFormat"), std::string::npos) << r.name;
        }
    }
    // The unpatched file must be accepted; otherwise the patched rows could be refused for a fault
    // they all share.
    EXPECT_EQ(MsWaveReader(QByteArray::fromStdString(good)).Format().SampleRate, 8000u);
}

TEST(MsWaveReader, MissingFileIsAnOpenError)
{
    TestSupport::TempDir dir;
    // A QString is taken as a path and a QByteArray as the file's content, so this conversion
    // decides what is tested.
    EXPECT_THROW(MsWaveReader(QString::fromStdString((dir.Path() / "none.wav").string())), MsWaveReader::OpenError);
    EXPECT_THROW(CvDsp::ReadDtmfFromWave((dir.Path() / "none.wav").string(), true), MsWaveReader::OpenError);
}

TEST(MsWaveReader, IteratorsMustNotOutliveTheReaderOrMissTheirChannel)
{
    const QByteArray file = QByteArray::fromStdString(WaveBytes(WaveSpec{}, Pcm16(Silence(10))));
    // The iterator is leaked on purpose: it still counts as in use when the reader is deleted,
    // which must trigger the assertion.
    EXPECT_ESS_ASSERT(
        {
            auto* reader = new MsWaveReader(file);
            new MsWaveReader::Iterator(*reader, 0);
            delete reader;
        },
        "m_iteratorUsageCount == 0");
    MsWaveReader reader(file);
    // Channels count from 0, so a mono file has no channel 1.
    EXPECT_ESS_ASSERT(MsWaveReader::Iterator(reader, 1), "m_chNum < m_owner.m_fmt.Channels");
}
