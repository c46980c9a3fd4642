/*
 * Checks encrypted logs from the single key byte up to the command entries. StreamTransform
 * supplies a keystream that is xored over the text, CreateLogEncFileOutput writes a plain 8-byte
 * header followed by the encrypted records, and DecodeLogFile turns such a file back into UTF-8
 * text with a BOM. Writer and decoder must start from the same seed, and the keystream position
 * runs on from record to record, so bytes decode correctly only in the order they were written.
 */
#include <boost/filesystem.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <fstream>
#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "CvLogV2/Output/LogEncFileOutputV2.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"

using namespace CvLogV2;
using namespace CvLogTest;
namespace fs = boost::filesystem;

// Pins the first eight key bytes for the default seed; existing log files stay readable only while
// these values hold.
TEST(CvLogEncFile, KeystreamGolden)
{
    StreamTransform t;
    const std::uint8_t golden[8] = {0x95, 0xc4, 0xc8, 0x96, 0x79, 0xfa, 0x8f, 0x27};
    for (std::uint8_t g : golden) EXPECT_EQ(t.NextKeyByte(), g);
}

TEST(CvLogEncFile, KeystreamMatchesBoostDistribution)
{
    // The reference keystream: boost::random::mt19937 seeded with the key, drawn through
    // uniform_int_distribution<int>(0, 255).
    boost::random::mt19937 engine;
    boost::random::uniform_int_distribution<int> dist(0, 255);
    engine.seed(c_defaultLogEncSeed);
    StreamTransform t;
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(t.NextKeyByte(), dist(engine)) << i;
}

TEST(CvLogEncFile, BlockProcess)
{
    StreamTransform t;
    // Zero xor key is the key itself, so the result shows the keystream directly. The second call
    // starts at the fifth golden byte, 0x79.
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    Utils::ByteArray a = t.BlockProcess(zeros, 4);
    Utils::ByteArray b = t.BlockProcess(zeros, 4);
    ASSERT_EQ(a.Size(), 4u);
    EXPECT_EQ(a[0], 0x95);
    EXPECT_EQ(b[0], 0x79);  // the stream runs on across calls
    EXPECT_ESS_ASSERT(t.BlockProcess(nullptr, 1), "p != 0");
    EXPECT_ESS_ASSERT(t.BlockProcess(zeros, 0), "count > 0");
}

TEST(CvLogEncFile, FileFormatAndRoundTrip)
{
    TestSupport::TempDir dir;
    LogFileOutputInfo info = CreateLogEncFileOutput(dir.Path().wstring());
    std::string path = fs::path(info.m_fileName).string();
    EXPECT_EQ(ReadFile(path), std::string("LOGZ\x20\x10\xAB\x01", 8));

    info.m_device->Write(L"A \u0416");
    info.m_device->Write(L"B\nC");
    std::string raw = ReadFile(path);
    ASSERT_EQ(raw.size(), 8u + 6 + 5);
    // First text byte xor first key byte.
    EXPECT_EQ(static_cast<std::uint8_t>(raw[8]), 'A' ^ 0x95);

    std::wstring out = DecodedLogFileName(info.m_fileName);
    EXPECT_EQ(fs::path(out).filename().string(), fs::path(path).stem().string() + "_dc.log");
    EXPECT_EQ(DecodeLogFile(info.m_fileName, out), "");
    // The line break inside the second record stays a bare LF; only record ends are CR LF. The
    // literal is split because "A" is a hex digit and would otherwise be read as part of the \xBF
    // escape.
    EXPECT_EQ(ReadFile(fs::path(out).string()), "\xEF\xBB\xBF" "A \xD0\x96\r\nB\nC\r\n");
}

TEST(CvLogEncFile, EmptyFileDecodesToBom)
{
    TestSupport::TempDir dir;
    LogFileOutputInfo info = CreateLogEncFileOutput(dir.Path().wstring());
    std::wstring out = DecodedLogFileName(info.m_fileName);
    // A log without records holds just the header, so the BOM must come from the decoder.
    EXPECT_EQ(DecodeLogFile(info.m_fileName, out), "");
    EXPECT_EQ(ReadFile(fs::path(out).string()), "\xEF\xBB\xBF");
}

TEST(CvLogEncFile, SeedIsASetting)
{
    TestSupport::TempDir dir;
    LogFileOutputInfo info = CreateLogEncFileOutput(dir.Path().wstring(), 12345u);
    info.m_device->Write(L"secret");
    std::wstring out = DecodedLogFileName(info.m_fileName);
    EXPECT_EQ(DecodeLogFile(info.m_fileName, out, 12345u), "");
    EXPECT_EQ(ReadFile(fs::path(out).string()), "\xEF\xBB\xBFsecret\r\n");
    // A wrong seed is not reported as an error: the header check passes and only the text comes
    // out different.
    EXPECT_EQ(DecodeLogFile(info.m_fileName, out), "");
    EXPECT_NE(ReadFile(fs::path(out).string()), "\xEF\xBB\xBFsecret\r\n");
}

TEST(CvLogEncFile, DecoderErrors)
{
    TestSupport::TempDir dir;
    auto put = [&](const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(( dir.Path() / name).string(), std::ios::binary) << bytes;
        return (dir.Path() / name).wstring();
    };
    std::wstring out = (dir.Path() / "out.txt").wstring();
    EXPECT_EQ(DecodeLogFile((dir.Path() / "none").wstring(), out), "Can't open input file");
    // Seven bytes, one short of the header. The next two files have the full size and differ in
    // one byte each: the fourth for the header check, the last for the version check.
    EXPECT_EQ(DecodeLogFile(put("short", "LOGZ\x20\x10\xAB"), out), "Bad size");
    EXPECT_EQ(DecodeLogFile(put("magic", std::string("LOGY\x20\x10\xAB\x01", 8)), out), "Bad header");
    EXPECT_EQ(DecodeLogFile(put("version", std::string("LOGZ\x20\x10\xAB\x02", 8)), out), "Bad version");
}

TEST(CvLogEncFile, Entries)
{
    TestSupport::TempDir dir;
    LogFileOutputInfo info = CreateLogEncFileOutput(dir.Path().wstring());
    info.m_device->Write(L"x");

    testing::internal::CaptureStdout();
    // Both entries want exactly one argument, so none and two are refused alike with -1 and a
    // message.
    EXPECT_EQ(LogDecrEntry(Utils::ArgStringList()), -1);
    Utils::ArgStringList two;
    two.push_back("a");
    two.push_back("b");
    EXPECT_EQ(LogDecrEntry(two), -1);
    EXPECT_EQ(LogDecrPathEntry(two), -1);
    Utils::ArgStringList one;
    one.push_back(fs::path(info.m_fileName).string());
    EXPECT_EQ(LogDecrEntry(one), 0);
    std::string outText = testing::internal::GetCapturedStdout();
    std::string dc = fs::path(DecodedLogFileName(info.m_fileName)).string();
    EXPECT_EQ(outText, "Please, pass encrypted log name as first arg!\n"
                       "Please, pass encrypted log name as first arg!\n"
                       "Please, pass path with encrypted logs as first arg!\n"
                       "File saved as " + dc + "\n");
    EXPECT_EQ(ReadFile(dc), "\xEF\xBB\xBFx\r\n");

    // Leaves the encrypted log alone in the folder, so the folder entry has to decode it afresh.
    fs::remove(dc);
    Utils::ArgStringList folder;
    folder.push_back(dir.Path().string());
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogDecrPathEntry(folder), 0);
    outText = testing::internal::GetCapturedStdout();
    // Position 0 requires the line for this file to come first, whatever else is printed after it.
    EXPECT_EQ(outText.find("File " + fs::path(info.m_fileName).filename().string() + " saved as " + dc + "\n"), 0u)
        << outText;
}
