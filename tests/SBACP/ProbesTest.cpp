// Probe formats, the console summary, and the disabled probe on an open failure.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "SBACP/Probes.h"
#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SbacpTestUtil.h"

using namespace SBACP;
using namespace SbacpTest;
namespace fs = std::filesystem;

namespace
{
    // Scratch directory named after the process id and the running test, so parallel processes do
    // not share one. The path is the same for two instances within one test, so their lifetimes
    // must not overlap. Declare it before the engine that writes into it, so that the probe files
    // are closed before the directory is removed.
    struct TempDir
    {
        fs::path path;
        TempDir()
        {
            path = fs::temp_directory_path() / ("sbacp_probe_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
            // Clears what an earlier run with the same process id may have left, so that Files()
            // starts from 0.
            fs::remove_all(path);
            fs::create_directories(path);
        }
        ~TempDir() { fs::remove_all(path); }
        // The prefix is joined to the file name as plain text, so the trailing slash is what puts
        // the files inside the directory.
        std::string Prefix() const { return path.string() + "/"; }
        size_t Files() const { return std::distance(fs::directory_iterator(path), fs::directory_iterator()); }
    };

    // A file that cannot be opened reads as an empty string, so a missing probe file shows up as a
    // content or size mismatch in the caller.
    std::string ReadFile(const fs::path& p)
    {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Runs n frames in the order receive, probe tick, transmit. The depths expected below depend
    // on this order: 1 for the speaker line and 0 for the microphone line.
    void Frames(C_SBACP& s, int n)
    {
        Frame in = MakeFrame(), out = MakeFrame(), mic = MakeFrame(), tout = MakeFrame();
        float* mics[1] = {mic.data()};
        for (int i = 0; i < n; ++i)
        {
            std::fill(in.begin(), in.end(), 1000.0f);
            s.ProcessRxFrame(in.data(), out.data());
            s.ProbeTick();
            s.ProcessTxFrame(mics, tout.data());
        }
    }
}

TEST(ProbesTest, WithoutFormatNothingIsWritten)
{
    TempDir dir;
    C_SBACP s;
    Captured out;
    out.Attach(s);
    s.ExecuteCommand("probe pwd " + dir.Prefix());
    // Discards the reply to the prefix command, so the final check sees just what the frames
    // print.
    out.Take();
    for (int mode : {1, 2, 3, 7, 12})
    {
        s.SetProbeMode(mode);
        Frames(s, 20);
    }
    EXPECT_EQ(dir.Files(), 0u);
    EXPECT_EQ(out.Take(), "");
    EXPECT_EQ(s.Engine().probes.GetFormat(), ProbeNone);
}

TEST(ProbesTest, TextFormatWritesOneFilePerSignal)
{
    TempDir dir;
    {
        C_SBACP s;
        Captured out;
        out.Attach(s);
        s.ExecuteCommand("probe pwd " + dir.Prefix());
        s.ExecuteCommand("probe txt");
        // This command still prints its format line, which is why both messages are expected below
        // although GetFormat() keeps returning ProbeText.
        s.ExecuteCommand("probe bin");   // the text format stays
        EXPECT_EQ(s.Engine().probes.GetFormat(), ProbeText);
        EXPECT_EQ(out.Take(), "Probe working directory pathname (or file name prefix) :" + dir.Prefix() +
                                  "\nProbe Format = ASCII\nProbe Format = BINARY\n");
        Frames(s, 3);
    }   // the engine's destruction closes the files
    // One line per frame: three frames give three lines.
    EXPECT_EQ(ReadFile(dir.path / "MicDelayLineDepth.txt"), "0\n0\n0\n");
    EXPECT_EQ(ReadFile(dir.path / "SpkDelayLineDepth.txt"), "1\n1\n1\n");
    EXPECT_EQ(ReadFile(dir.path / "MicClipDetect.txt"), "0\n0\n0\n");
    EXPECT_TRUE(fs::exists(dir.path / "MicPeakLevel.txt"));
    EXPECT_TRUE(fs::exists(dir.path / "SpkPeakLevel.txt"));
}

TEST(ProbesTest, BinaryAndPackedFormats)
{
    {
        TempDir dir;
        Printer printer;
        {
            // The registry lives in an inner block so that its files are closed before they are
            // read back; the printer passed to it is declared outside and outlives it.
            ProbeRegistry r(printer);
            r.SetPrefix(dir.Prefix());
            r.SetFormat(ProbeBinary);
            const float v[3] = {1.5f, -2.0f, 3.0f};
            r.FrameStart();
            // Takes two values, two elements apart, and doubles them: v[0] = 1.5 gives 3 and v[2]
            // = 3 gives 6, while v[1] is skipped.
            r.WriteFloatsScaled(r.NextIndex(), v, 2, 2, 2.0f, "Energy");
            r.WriteInt(r.NextIndex(), 7, "Depth");
            r.WriteFlag(r.NextIndex(), 1, "Flag");
        }
        const std::string e = ReadFile(dir.path / "Energy.flt");
        ASSERT_EQ(e.size(), 8u);
        float got[2];
        std::memcpy(got, e.data(), 8);
        EXPECT_FLOAT_EQ(got[0], 3.0f);
        EXPECT_FLOAT_EQ(got[1], 6.0f);
        // The explicit length is needed because the literal contains zero bytes, at which a plain
        // C string would end. The integer is stored as four bytes, lowest first.
        EXPECT_EQ(ReadFile(dir.path / "Depth.int"), std::string("\x07\x00\x00\x00", 4));
        EXPECT_EQ(ReadFile(dir.path / "Flag.chr"), std::string("\x01", 1));
    }
    {
        // Same path as the first block's directory, which has already been removed at this point.
        TempDir dir;
        {
            C_SBACP s;
            s.SetPrintHook([](const char*) {});
            s.ExecuteCommand("enable 0x0");   // every block off: no AGC or receive probes
            s.ExecuteCommand("probe pwd " + dir.Prefix());
            s.ExecuteCommand("probe pkb");
            Frames(s, 4);
        }
        // The record layout: with every block off only the groups written regardless of the
        // enable flags remain: the band parts with the noise spectra, the engine's own, and the
        // canceller's ERL and ERLE.
        EXPECT_EQ(ReadFile(dir.path / "ProbePacked.txt"),
                  "SpkPartEnergy.flt 6\nMicPartEnergy.flt 6\nOutPartEnergy.flt 6\nSpkPartEnergyThr_4000Hz.flt 1\n"
                  "SpkNumParts.int 1\nSpkNoisePSD.flt 160\nOutNoisePSD.flt 160\n"
                  "MicPeakLevel.flt 1\nMicClipDetect.chr 1\nSpkPeakLevel.flt 1\nMicDelayLineDepth.int 1\n"
                  "SpkDelayLineDepth.int 1\nERL.flt 6\nERLE.flt 6\n");
        // Bytes per frame: parts 4 * 340 = 1360, engine 17 (the clip flag takes one byte, the
        // other four values four each), ERL and ERLE 48. That is 1425, or 5700 for the four
        // frames.
        const size_t parts = 4 * (3 * 6 + 1 + 1 + 2 * 160), engine = 4 + 1 + 4 + 4 + 4, erl = 4 * 2 * 6;
        EXPECT_EQ(ReadFile(dir.path / "ProbePacked.bin").size(), 4u * (parts + engine + erl));
    }
}

TEST(ProbesTest, ConsoleSummaryEveryPeriod)
{
    C_SBACP s;
    Captured out;
    out.Attach(s);
    s.ExecuteCommand("enable 0x0");   // the speaker peak is then the input's, not the high-passed output's
    s.ExecuteCommand("probe con");
    s.SetProbeMode(1);
    // The period is in milliseconds: 1000 makes 100 frames of 10 ms, so 99 frames print nothing
    // and the next one prints the summary.
    s.SetProbeConsolePeriod(1000);
    out.Take();
    Frames(s, 99);
    EXPECT_EQ(out.Take(), "");
    Frames(s, 1);
    const std::string summary = out.Take();
    // Four probe lines and the blank line that ends the summary.
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 5) << summary;
    EXPECT_NE(summary.find("MicPeakLevel [dB] = [-120.0 -120.0 -120.0]\n"), std::string::npos) << summary;
    // The constant input of 1000 against a full scale of 32768 is 20 * log10(1000 / 32768) = -30.3
    // dB. The three figures are minimum, mean and maximum.
    EXPECT_NE(summary.find("SpkPeakLevel [dB] = [-30.3 -30.3 -30.3]\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("MicDelayLineDepth = [0.0 0.0 0.0]\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("SpkDelayLineDepth = [1.0 1.0 1.0]\n"), std::string::npos) << summary;
    EXPECT_EQ(summary.substr(summary.size() - 2), "\n\n");
    Frames(s, 100);
    EXPECT_EQ(out.Take(), summary);
    // Probe mode 5 prints nothing.
    s.SetProbeMode(5);
    Frames(s, 300);
    EXPECT_EQ(out.Take(), "");
}

TEST(ProbesTest, ConsoleFlagMeanIsAPercentage)
{
    Printer printer;
    std::string text;
    printer.SetHook([&](const char* t) { text += t; });
    ProbeRegistry r(printer);
    r.SetFormat(ProbeConsole);
    for (int f = 0; f < 100; ++f)
    {
        // Restarts the index sequence, so a signal gets the same index in every frame as long as
        // the writes keep their order. Without it the 100 frames would not collect into three
        // probes.
        r.FrameStart();
        // Set in 25 of 100 frames: minimum 0, mean 25 and maximum 100 percent.
        r.WriteFlag(r.NextIndex(), f % 4 == 0, "SomeFlag");
        // The name's suffix selects the scale: dB1 is 20 * log10, so 0.5 gives -6.0, and dB2 is 10
        // * log10, so 100 gives 20.0. The suffix is not printed as part of the name.
        r.WriteFloat(r.NextIndex(), 0.5f, "Level.dB1");
        r.WriteFloat(r.NextIndex(), 100.0f, "Power.dB2");
    }
    for (int i = 0; i < r.Count(); ++i) r.Print(i);
    EXPECT_EQ(text, "SomeFlag = [0.0 25.0 100.0]\nLevel [dB] = [-6.0 -6.0 -6.0]\nPower [dB] = [20.0 20.0 20.0]\n");
}

TEST(ProbesTest, InvalidFormatWarns)
{
    Printer printer;
    std::string text;
    printer.SetHook([&](const char* t) { text += t; });
    ProbeRegistry r(printer);
    r.SetFormat(9);
    EXPECT_EQ(text, "WARNING: Invalid Probe Format: probe disabled\n");
    EXPECT_EQ(r.GetFormat(), ProbeNone);
}

// A probe file that cannot be opened disables that probe with an error through the hook; the
// process goes on and the other probes keep working.
TEST(ProbesTest, OpenFailureDisablesTheProbe)
{
    for (int format : {ProbeText, ProbeBinary, ProbePacked})
    {
        C_SBACP s;
        std::vector<std::string> errors;
        s.SetProbeErrorHook([&](const std::string& m) { errors.push_back(m); });
        s.SetPrintHook([](const char*) {});
        // Every block off: the 7 band-part probes, the engine's 5 and the canceller's ERL and
        // ERLE, one failed file each (one shared pair in the packed format).
        s.ExecuteCommand("enable 0x0");
        s.ExecuteCommand("probe pwd /nonexistent-sbacp-dir/x/");
        s.Engine().probes.SetFormat(format);
        Frames(s, 10);
        // Ten frames still give one error per probe, so a failed open is not retried: 7 + 5 + 2 =
        // 14.
        EXPECT_EQ(errors.size(), format == ProbePacked ? 1u : 14u) << format;
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors[0].find("/nonexistent-sbacp-dir/x/"), std::string::npos) << errors[0];
    }
    // Default hook: standard error.
    C_SBACP s;
    // Silences normal printing but leaves the error hook unset, so the open failure goes to
    // standard error.
    s.SetPrintHook([](const char*) {});
    s.ExecuteCommand("probe pwd /nonexistent-sbacp-dir/");
    s.ExecuteCommand("probe txt");
    ::testing::internal::CaptureStderr();
    Frames(s, 2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SBACP probes: Can't open Output file /nonexistent-sbacp-dir/MicPeakLevel.txt"), std::string::npos)
        << err;
}

TEST(ProbesTest, NamesAndPrefix)
{
    std::string ext;
    EXPECT_EQ(ProbeBaseName("MicPeakLevel.dB1", &ext), "MicPeakLevel");
    EXPECT_EQ(ext, "dB1");
    EXPECT_EQ(ProbeBaseName("ERL_250-500_Hz.dB2"), "ERL_250-500_Hz");
    // The base name is cut to 31 characters, here 26 letters and 5 digits, after the extension is
    // split off.
    EXPECT_EQ(ProbeBaseName("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.dB2"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
    Printer printer;
    ProbeRegistry r(printer);
    r.SetPrefix(std::string(400, 'a'));
    // An overlong prefix is shortened to 255 characters rather than rejected.
    EXPECT_EQ(r.GetPrefix().size(), 255u);
}
