/*
 * Checks the WAV output of MsWaveWriter byte by byte, through a second reader and at its limits.
 * Most tests follow one path: build a writer on a temporary path or a QIODevice, add samples, let
 * the writer go out of scope so that the sizes in the header are final, then read the result back.
 * The layout they rely on is a 56-byte header with the RIFF size at offset 4, the frame count at
 * 44 and the data size at 52, followed by the samples. Tests that end the process without running
 * destructors do so in a child process.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QIODevice>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "Support/EssDeath.h"
#include "Support/Subprocess.h"
#include "Support/TempDir.h"
#include "Utils/DebugLogFile.h"
#include "Utils/MsWave.h"

namespace fs = boost::filesystem;
using Utils::MsWaveBase;
using Utils::MsWaveWriter;

namespace
{
    const char* const c_sox = "/usr/bin/sox";

    // Reads in binary so that no byte is translated. A file that can't be opened gives an empty
    // string rather than an error, so callers that index into the result assert its size first.
    std::string ReadAll(const fs::path& p)
    {
        std::ifstream f(p.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    QString Q(const fs::path& p)
    {
        return QString::fromStdString(p.string());
    }

    // Taking ints lets character literals and values above 127, such as 0xD0, stand in one list.
    // Bytes are appended one at a time, so zeros are kept instead of ending the string.
    std::string Bytes(std::initializer_list<int> bytes)
    {
        std::string s;
        for (int b : bytes) s += static_cast<char>(b);
        return s;
    }

    // Reads a little-endian 32-bit value. Each char goes through uint8_t first, because a signed
    // char such as 0xD0 would otherwise be sign-extended and spoil the higher bytes: D0 00 00 00
    // must give 208. There is no range check, so off + 3 has to lie inside the string.
    std::uint32_t U32(const std::string& s, std::size_t off)
    {
        return std::uint32_t(std::uint8_t(s[off])) | std::uint32_t(std::uint8_t(s[off + 1])) << 8 |
               std::uint32_t(std::uint8_t(s[off + 2])) << 16 | std::uint32_t(std::uint8_t(s[off + 3])) << 24;
    }

    // One row of the header table. The fileSize must be 56 plus samples times the bytes per
    // sample: 80 PCM samples give 56 + 160 = 216, while 80 A-law samples give 136.
    struct HeaderCase
    {
        const char* name;
        MsWaveBase::CodecFormat format;
        int rate;
        int samples;
        std::size_t fileSize;
        std::string header;     // the expected 56 bytes, written out by hand
    };

    class MsWaveHeader : public ::testing::TestWithParam<HeaderCase> {};

    TEST_P(MsWaveHeader, ExactBytes)
    {
        const HeaderCase& c = GetParam();
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "h.wav";
        std::string samples;
        {
            // The inner scope matters: the file is read only after the writer's destructor has run
            // and the header holds its final sizes.
            MsWaveWriter w(Q(p), c.format, 1, c.rate);
            for (int i = 0; i < c.samples; ++i)
            {
                int v = (i * 397) - 20000;       // spans negative and positive 16-bit values
                w.Add(v);
                // Builds the expected audio independently of the writer, low byte first. The first
                // value, -20000, is 0xB1E0 in 16 bits and so becomes E0 B1. In the one-byte
                // formats only the low byte is expected, which also pins down how the writer
                // treats values outside 0 to 255.
                samples += static_cast<char>(v & 0xFF);
                if (w.BytesPerSample() == 2) samples += static_cast<char>((v >> 8) & 0xFF);
            }
        }
        std::string file = ReadAll(p);
        // Must be an ASSERT: substr(56) below throws if the file is shorter than the header.
        ASSERT_EQ(file.size(), c.fileSize);
        EXPECT_EQ(file.substr(0, 56), c.header);
        EXPECT_EQ(file.substr(56), samples);
    }

    // The RIFF size is the data size plus the 48 header bytes that follow that field, so 3 mu-law
    // samples give 51. That row also shows that an odd data size gets no padding byte, as the file
    // stays at 59. The 48 kHz row needs a third byte for its byte rate: 48000 * 2 = 96000 =
    // 0x017700. The names become test name suffixes, so they must be unique and made of letters,
    // digits or underscores.
    INSTANTIATE_TEST_SUITE_P(
        Table, MsWaveHeader,
        ::testing::Values(
            HeaderCase{"Pcm80", MsWaveBase::CfPcm, 8000, 80, 216,
                       Bytes({'R', 'I', 'F', 'F', 0xD0, 0, 0, 0, 'W', 'A', 'V', 'E',           // RIFF 208
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,                     // PCM, mono
                              0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0,                 // 8000, 16000, 2, 16
                              'f', 'a', 'c', 't', 4, 0, 0, 0, 80, 0, 0, 0,                     // 80 frames
                              'd', 'a', 't', 'a', 160, 0, 0, 0})},
            HeaderCase{"Alaw80", MsWaveBase::CfAlaw, 8000, 80, 136,
                       Bytes({'R', 'I', 'F', 'F', 128, 0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 6, 0, 1, 0,
                              0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0,
                              'f', 'a', 'c', 't', 4, 0, 0, 0, 80, 0, 0, 0,
                              'd', 'a', 't', 'a', 80, 0, 0, 0})},
            HeaderCase{"Mulaw3At16k", MsWaveBase::CfMulaw, 16000, 3, 59,
                       Bytes({'R', 'I', 'F', 'F', 51, 0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 7, 0, 1, 0,
                              0x80, 0x3E, 0, 0, 0x80, 0x3E, 0, 0, 1, 0, 8, 0,
                              'f', 'a', 'c', 't', 4, 0, 0, 0, 3, 0, 0, 0,
                              'd', 'a', 't', 'a', 3, 0, 0, 0})},
            HeaderCase{"PcmEmpty48k", MsWaveBase::CfPcm, 48000, 0, 56,
                       Bytes({'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                              0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0, 2, 0, 16, 0,
                              'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0,
                              'd', 'a', 't', 'a', 0, 0, 0, 0})}),
        [](const auto& info) { return std::string(info.param.name); });

    TEST(MsWaveWriter, SampleRangeEqualsSingleAdds)
    {
        TestSupport::TempDir dir;
        // Includes both ends of the 16-bit range and both signs, so a range overload that clipped
        // or widened differently from the single Add would show. Six samples make the 12 bytes
        // checked below.
        std::vector<std::int16_t> s = {0, 1, -1, 32767, -32768, 1234};
        {
            MsWaveWriter a(Q(dir.Path() / "a.wav"), MsWaveBase::CfPcm, 1, 8000);
            a.Add(s);
            MsWaveWriter b(Q(dir.Path() / "b.wav"), MsWaveBase::CfPcm, 1, 8000);
            for (auto v : s) b.Add(v);
            EXPECT_EQ(a.DataSize(), 12u);
        }
        EXPECT_EQ(ReadAll(dir.Path() / "a.wav"), ReadAll(dir.Path() / "b.wav"));
    }

    TEST(MsWaveWriter, BadFormatIsRefused)
    {
        TestSupport::TempDir dir;
        // The accepted codes are 1, 6 and 7, as the header table shows; these values lie around
        // and between them.
        for (int code : {0, 2, 3, 8})
            EXPECT_THROW(MsWaveWriter(Q(dir.Path() / "f.wav"), static_cast<MsWaveBase::CodecFormat>(code), 1, 8000),
                         MsWaveBase::BadFormat)
                << code;
        // Catches through the base class to check the message that a general handler would see. If
        // nothing were thrown this block would pass, but the loop above already requires the
        // exception for code 3.
        try
        {
            MsWaveWriter(Q(dir.Path() / "f.wav"), static_cast<MsWaveBase::CodecFormat>(3), 1, 8000);
        }
        catch (const MsWaveBase::MsWaveException& e)
        {
            EXPECT_EQ(e.Message(), L"BadFormat");
        }
    }

    TEST(MsWaveWriter, CantOpenFileForWrite)
    {
        TestSupport::TempDir dir;
        // The directory "no" does not exist, and the writer is expected to report that rather than
        // create it.
        EXPECT_THROW(MsWaveWriter(Q(dir.Path() / "no" / "x.wav"), MsWaveBase::CfPcm, 1, 8000),
                     MsWaveWriter::CantOpenFileForWrite);
    }

    // A recording is private, and a link at its name is refused, never written through.
    TEST(MsWaveWriter, FileIsPrivateAndNeverALink)
    {
        TestSupport::TempDir dir;
        const fs::path file = dir.Path() / "f.wav";
        MsWaveWriter(Q(file), MsWaveBase::CfPcm, 1, 8000).Add(std::vector<std::int16_t>(80, 1));
        // The writer above was a temporary, destroyed at the end of its statement, so the file is
        // complete here. The mask keeps just the nine permission bits.
        EXPECT_EQ(0600, fs::status(file).permissions() & 0777);

        const fs::path target = dir.Path() / "target";
        std::ofstream(target.string()) << "precious";
        fs::create_symlink(target, dir.Path() / "link.wav");
        EXPECT_THROW(MsWaveWriter(Q(dir.Path() / "link.wav"), MsWaveBase::CfPcm, 1, 8000),
                     MsWaveWriter::CantOpenFileForWrite);
        // Throwing is not enough: a writer that opened the link first and refused it afterwards
        // could already have truncated the target.
        EXPECT_EQ("precious", ReadAll(target));
    }

    TEST(MsWaveWriter, IoErrorOnAFailingDevice)
    {
        auto buffer = boost::make_shared<QBuffer>();
        // A buffer opened for reading rejects writes. No sample is added, so the error has to come
        // from the header that the constructor writes.
        buffer->open(QIODevice::ReadOnly);
        EXPECT_THROW(MsWaveWriter(buffer, MsWaveBase::CfPcm, 1, 8000), MsWaveWriter::IoError);
    }

    // A seekable device that keeps only the header and where the writes reached: room for a
    // recording of 4 GiB without the disk.
    class HeaderOnlyDevice : public QIODevice
    {
    public:
        std::string header = std::string(56, '\0');
        qint64 end = 0;            // the furthest byte written
        qint64 restartedAt = -1;   // a data write that went back into written audio

    protected:
        qint64 readData(char*, qint64) override { return -1; }
        qint64 writeData(const char* data, qint64 len) override
        {
            // QIODevice moves its position after writeData returns, so pos() is still the offset
            // at which this block starts.
            const qint64 at = pos();
            // Going back below offset 56 is how the header gets updated and is allowed. A write
            // that starts at 56 or later but before the furthest byte lands on audio already
            // written; the first such offset is kept.
            if (at >= 56 && at < end && restartedAt < 0) restartedAt = at;
            // Stores just the part of the block that falls inside the header. Audio is counted
            // through end and dropped, which keeps memory use small.
            for (qint64 i = 0; i < len && at + i < 56; ++i) header[std::size_t(at + i)] = data[i];
            end = std::max(end, at + len);
            return len;
        }
        qint64 size() const override { return end; }
    };

    // At the format's 4 GiB limit the writer stops, with a header that still tells the
    // truth and one line in the debug log, instead of wrapping its size and writing over the
    // start of the recording.
    void SizeLimit()
    {
        // 0xFFFFFFCE + 48 = 0xFFFFFFFE still fits the RIFF size field. One more 2-byte sample
        // would make it 0x100000000, which wraps to 0.
        constexpr std::uint32_t c_limit = 0xFFFFFFCEu;   // whole samples with data + 48 in 32 bits
        std::vector<std::wstring> logged;
        // The callback refers to a local vector. That holds because this function ends in _Exit
        // and never returns, so the vector outlives every logged line.
        Utils::DebugLogFile::SetRedirect([&logged](const std::wstring& line) { logged.push_back(line); });
        auto dev = boost::make_shared<HeaderOnlyDevice>();
        dev->open(QIODevice::WriteOnly);
        {
            MsWaveWriter w(dev, MsWaveBase::CfPcm, 1, 8000);
            const std::vector<std::int16_t> block(1u << 22, 0x55);
            // A block is 2^22 samples or 8 MiB. The limit holds 511 whole blocks, so this gives
            // 513: block 512 fits except for its last 25 samples and has to be written in part,
            // and block 513 arrives when the writer is already full.
            const std::uint64_t blocks = (std::uint64_t(c_limit) / 2 >> 22) + 2;
            for (std::uint64_t i = 0; i < blocks; ++i) w.Add(block);
            EXPECT_EQ(w.DataSize(), c_limit);
            // Checks the single-sample Add at the limit too. It must neither grow the data nor log
            // a second line.
            w.Add(7);
            EXPECT_EQ(w.DataSize(), c_limit);
        }
        EXPECT_EQ(dev->restartedAt, -1) << "the recording was written over";
        EXPECT_EQ(dev->end, 56 + qint64(c_limit));
        EXPECT_EQ(dev->header.substr(0, 4), "RIFF");
        EXPECT_EQ(U32(dev->header, 4), c_limit + 48);
        EXPECT_EQ(U32(dev->header, 52), c_limit);
        EXPECT_EQ(logged.size(), 1u);
        // _Exit does not flush stdio, so without this the messages of failed checks could be lost.
        // The parent process doesn't see the child's failures either, hence the exit code that
        // carries them.
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }

    // In a process of its own: the debug log's redirection lasts for the process.
    TEST(MsWaveWriter, StopsAtTheFormatsSizeLimit)
    {
        EXPECT_EXIT(SizeLimit(), ::testing::ExitedWithCode(0), "");
    }

    TEST(MsWaveWriter, WritesIntoAnyDevice)
    {
        auto buffer = boost::make_shared<QBuffer>();
        buffer->open(QIODevice::WriteOnly);
        {
            MsWaveWriter w(buffer, MsWaveBase::CfPcm, 1, 8000);
            w.Add(0x1234);
        }
        QByteArray data = buffer->data();
        ASSERT_EQ(data.size(), 58);
        EXPECT_EQ(U32(data.toStdString(), 52), 2u);
        // The sample 0x1234 is stored low byte first. The test still holds the buffer after the
        // writer is gone, and the next check shows that the writer's destructor closed it.
        EXPECT_EQ(data.mid(56), QByteArray("\x34\x12"));
        EXPECT_FALSE(buffer->isOpen());
    }

    TEST(MsWaveWriter, StereoAddIsFatal)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "st.wav";
        // The constructor accepts two channels, as the next test shows; it is adding a single
        // sample that requires mono.
        EXPECT_ESS_ASSERT(MsWaveWriter(Q(p), MsWaveBase::CfPcm, 2, 8000).Add(1), "m_chCount == 1");
    }

    TEST(MsWaveWriter, StereoHeaderFields)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "st2.wav";
        {
            MsWaveWriter w(Q(p), MsWaveBase::CfPcm, 2, 8000);
        }
        std::string f = ReadAll(p);
        ASSERT_EQ(f.size(), 56u);
        // 8000 frames per second * 2 channels * 2 bytes = 32000, and one frame takes 2 * 2 = 4
        // bytes.
        EXPECT_EQ(U32(f, 28), 32000u);                          // byte rate
        EXPECT_EQ(std::uint8_t(f[32]), 4);                      // block align
        EXPECT_EQ(std::uint8_t(f[22]), 2);                      // channels
    }

    // ---------------------------------------------------------------------------------------
    // An independent reader: sox.

    std::string Sox(const std::vector<std::string>& args)
    {
        // A failed run is recorded with sox's error output but does not stop the test, so the
        // caller goes on to compare whatever was printed.
        TestSupport::ProcessResult r = TestSupport::RunProcess(c_sox, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    struct SoxCase
    {
        const char* name;
        MsWaveBase::CodecFormat format;
        int rate;
        const char* encoding;   // as `sox --i -e` names it
    };

    class MsWaveSox : public ::testing::TestWithParam<SoxCase> {};

    TEST_P(MsWaveSox, ReadBack)
    {
        if (!fs::exists(c_sox)) GTEST_SKIP() << "sox is not installed";
        const SoxCase& c = GetParam();
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "s.wav";
        std::string raw;
        // A tenth of a second gives 800 samples at 8 kHz and 1600 at 16 kHz, the count sox must
        // report.
        const int count = c.rate / 10;   // 100 ms
        {
            MsWaveWriter w(Q(p), c.format, 1, c.rate);
            for (int i = 0; i < count; ++i)
            {
                int v = static_cast<int>(std::lround(12000 * std::sin(i * 2 * M_PI * 440 / c.rate)));
                // Takes the high byte of the sine as the code: 12000 becomes 46, and -12000
                // becomes -47, masked to 209.
                if (c.format != MsWaveBase::CfPcm) v = (v >> 8) & 0xFF;   // any byte will do as a code
                w.Add(v);
                raw += static_cast<char>(v & 0xFF);
                if (c.format == MsWaveBase::CfPcm) raw += static_cast<char>((v >> 8) & 0xFF);
            }
        }
        EXPECT_EQ(Sox({"--i", "-r", p.string()}), std::to_string(c.rate) + "\n");
        EXPECT_EQ(Sox({"--i", "-s", p.string()}), std::to_string(count) + "\n");
        EXPECT_EQ(Sox({"--i", "-c", p.string()}), "1\n");
        EXPECT_EQ(Sox({"--i", "-e", p.string()}), std::string(c.encoding) + "\n");
        // With no output encoding given, sox keeps that of the input, so companded codes come back
        // undecoded and can be compared byte for byte. -V1 limits its messages to failures.
        EXPECT_EQ(Sox({"-V1", p.string(), "-t", "raw", "-"}), raw);
    }

    INSTANTIATE_TEST_SUITE_P(
        Table, MsWaveSox,
        ::testing::Values(SoxCase{"Pcm8k", MsWaveBase::CfPcm, 8000, "Signed Integer PCM"},
                          SoxCase{"Pcm16k", MsWaveBase::CfPcm, 16000, "Signed Integer PCM"},
                          SoxCase{"Alaw8k", MsWaveBase::CfAlaw, 8000, "A-law"},
                          SoxCase{"Mulaw8k", MsWaveBase::CfMulaw, 8000, "u-law"}),
        [](const auto& info) { return std::string(info.param.name); });

    // ---------------------------------------------------------------------------------------
    // A recording cut short.

    TEST(MsWaveWriter, FlushWritesTheSizesSoFar)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "fl.wav";
        MsWaveWriter w(Q(p), MsWaveBase::CfPcm, 1, 8000);
        for (int i = 0; i < 10; ++i) w.Add(i);
        // The writer is still alive, so Flush itself has to bring samples and header to the file.
        // Ten samples are 20 bytes: 76 in the file, a RIFF size of 20 + 48 = 68 and a frame count
        // of 10.
        w.Flush();
        std::string f = ReadAll(p);
        ASSERT_EQ(f.size(), 76u);
        EXPECT_EQ(U32(f, 4), 68u);
        EXPECT_EQ(U32(f, 44), 10u);
        EXPECT_EQ(U32(f, 52), 20u);
        w.Add(10);   // appended after the samples, not over the header
        w.Flush();
        f = ReadAll(p);
        ASSERT_EQ(f.size(), 78u);
        EXPECT_EQ(U32(f, 52), 22u);
        EXPECT_EQ(f.substr(76), Bytes({10, 0}));
    }

    TEST(MsWaveWriter, ProcessEndingWithoutDestructorLeavesReadableAudio)
    {
        TestSupport::TempDir dir;
        fs::path p = dir.Path() / "cut.wav";
        // 2.5 s of 8 kHz PCM; the header is brought up to date about once a second.
        EXPECT_EXIT(
            {
                auto* w = new MsWaveWriter(Q(p), MsWaveBase::CfPcm, 1, 8000);
                for (int i = 0; i < 20000; ++i) w->Add(i % 1000);
                std::_Exit(0);   // a crash: no destructor, no final header
            },
            ::testing::ExitedWithCode(0), "");
        std::string f = ReadAll(p);
        // All 20000 samples would be 40000 bytes. The last half second may or may not have reached
        // the file when the process ended, so only the two seconds covered by the header are
        // required.
        ASSERT_GE(f.size(), 56u + 32000u);
        EXPECT_EQ(U32(f, 52), 32000u);          // two whole seconds
        EXPECT_EQ(U32(f, 4), 32048u);
        EXPECT_EQ(U32(f, 44), 16000u);
        // Sox must go by the sizes in the header and accept the file even if more audio follows
        // them.
        if (fs::exists(c_sox)) { EXPECT_EQ(Sox({"--i", "-s", p.string()}), "16000\n"); }
    }
}
