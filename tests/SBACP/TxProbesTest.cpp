// The transmit chain's probes: the record layout of every group in the file formats, the
// console groups of the probe modes, and values read back from a converged canceller, the
// delay estimator and the dual-tone detector.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "EchoScenario.h"
#include "SBACP/Probes.h"
#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SbacpTestUtil.h"

using namespace SBACP;
using namespace SbacpTest;
namespace fs = std::filesystem;

namespace
{
    constexpr float c_InvRefPower = 7.0164304e-12f;

    struct TempDir
    {
        fs::path path;
        TempDir()
        {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string name = std::string(info->test_suite_name()) + "_" + info->name();
            for (char& c : name)
                if (c == '/') c = '_';
            path = fs::temp_directory_path() / ("sbacp_txprobe_" + std::to_string(::getpid()) + "_" + name);
            fs::remove_all(path);
            fs::create_directories(path);
        }
        ~TempDir() { fs::remove_all(path); }
        std::string Prefix() const { return path.string() + "/"; }
    };

    std::string ReadFile(const fs::path& p)
    {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // The last `count` values of a binary probe file.
    template <class T>
    std::vector<T> LastRecord(const fs::path& p, size_t count)
    {
        const std::string data = ReadFile(p);
        std::vector<T> v(count);
        if (data.size() < count * sizeof(T)) return {};
        std::memcpy(v.data(), data.data() + data.size() - count * sizeof(T), count * sizeof(T));
        return v;
    }

    std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // Receive frames of a constant, silent microphone: enough to run every block.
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

    // Record layout of the packed format with every block enabled (the defaults).
    std::vector<std::string> DefaultLayout(int numBands, int sections)
    {
        const std::string b = " " + std::to_string(numBands), s = " " + std::to_string(sections),
                          sp = " " + std::to_string(sections * 5);
        return {
            // band parts and noise spectra
            "SpkPartEnergy.flt 6", "MicPartEnergy.flt 6", "OutPartEnergy.flt 6", "SpkPartEnergyThr_4000Hz.flt 1",
            "SpkNumParts.int 1", "SpkNoisePSD.flt" + b, "OutNoisePSD.flt" + b,
            // engine
            "MicPeakLevel.flt 1", "MicClipDetect.chr 1", "SpkPeakLevel.flt 1", "MicDelayLineDepth.int 1",
            "SpkDelayLineDepth.int 1",
            // delay estimator
            "AD_MicPartEnergy.flt 5", "AD_SpkPartEnergy.flt" + sp, "AD_BackPartEnergy.flt" + sp,
            "AD_ForePartEnergy.flt" + sp, "AD_BackPartERL.flt" + sp, "AD_BackPartERLE.flt" + sp,
            "AD_ForePartERLE.flt" + sp, "AD_BackERLE.flt" + s, "AD_ForeERLE.flt" + s, "AD_BackForeRatio.flt" + s,
            "AD_ForeBackRatio.flt" + s, "AD_DoubleTalk.chr" + s, "AD_BackTapsReset.chr" + s,
            "AD_ForeTapsReset.chr" + s, "AD_TapsUpdate.chr" + s, "AD_BestSectionRatio.flt" + s,
            "AD_BestSection.int 1", "AD_TapsPhaseRatio.flt 1", "AD_TapsDelay.int 1", "AD_Delay.int 1",
            "AD_DelayUpdate.chr 1",
            // echo canceller
            "SpkPartNoise.flt 6", "OutPartNoise.flt 6", "ERL.flt 6", "ERLE.flt 6", "FullBandERL.flt 1",
            "FullBandERLE.flt 1", "DivergePartRatio.flt 6", "DivergeRatio.flt 1", "DivergeFlag.chr 1",
            "LowERL_Flag.chr 1", "SpkEnergy.flt" + b, "ResidualEcho.flt" + b, "StepSize.flt 6", "SpkHighBand.int 1",
            // rescue
            "EchoPeakPartEnergy.flt 6", "BackPartEnergy.flt 6", "ForePartEnergy.flt 6", "MicShadowPartEnergy.flt 6",
            "RescuePartEnergy.flt 6", "BackPartERL.flt 6", "RescuePartRatio.flt 6", "RescuePartFlag.chr 6",
            "RescueNumParts.int 1", "RescueHighBand.int 1", "BackERLE.flt 1", "ForeERLE.flt 1",
            "BackForeRatio.flt 1", "ForeBackRatio.flt 1", "RescueRatio.flt 1", "BackDoubleTalk.chr 1",
            "ForeTapsUpdate.chr 1", "BackTapsReset.chr 1", "ForeTapsReset.chr 1", "RescueFlag.chr 1",
            // talk state
            "Coherence.flt 1", "SingleTalkDetect.chr 1", "SignalDetectRatio.flt 1", "SAD_Thr.flt 1",
            "SpkNoiseRatio.flt 1", "ResEchoNoiseRatio.flt 1", "OutEchoNoiseRatio.flt 1", "SpeakerDetect.chr 1",
            "ResEchoDetect.chr 1", "DoubleTalkDetect.chr 1", "SignalDetect.chr 1", "NoisePower.flt 1",
            "TalkState.int 1",
            // speech detector
            "SpeechDetect.chr 1", "PitchPeriod.flt 1",
            // transmit AGC
            "PeakPower.flt 1", "SpeechPower.flt 1", "LimiterGain.flt 1", "NoiseGain.flt 1", "AGC_Gain.flt 1",
            // dual tone
            "DualToneMagn.flt 76", "DualTonePeak1.flt 1", "DualTonePeak2.flt 1", "DualToneFloor.flt 1",
            "DualToneFreq1.int 1", "DualToneFreq2.int 1", "DualTone.chr 1",
            // receive path
            "RxRMS_Level.flt 1", "RxRMS_Noise.flt 1", "RxPeakLevel.flt 1", "RxLimiterSAD.chr 1", "RxLoss.flt 1",
            "RxLossRunMin.flt 1", "RxLimiterGain.flt 1"};
    }

    size_t RecordBytes(const std::vector<std::string>& layout)
    {
        size_t bytes = 0;
        for (const auto& l : layout)
        {
            const auto dot = l.rfind('.'), blank = l.rfind(' ');
            const std::string ext = l.substr(dot + 1, blank - dot - 1);
            bytes += size_t(std::stoi(l.substr(blank + 1))) * (ext == "chr" ? 1 : 4);
        }
        return bytes;
    }

    // The per-part console names of one quantity.
    std::vector<std::string> PerPart(const std::string& what)
    {
        std::vector<std::string> v;
        for (const char* range : {"50-250", "250-500", "500-1000", "1000-2000", "2000-4000", "4000-8000"})
            v.push_back(what + "_" + range + "_Hz");
        return v;
    }

    std::vector<std::string> Join(std::vector<std::vector<std::string>> parts)
    {
        std::vector<std::string> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
}

// The packed layout lists every transmit group in the order the tick writes them; the array
// lengths follow the band limit (noise spectra, band energies) and the delay search range
// (the estimator's per-section arrays).
struct LayoutCase
{
    int bandLimit;
    int maxTotalDelay;   // samples; -1 keeps the default range of 8 sections
    int numBands;
    int sections;
};

class TxProbeLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TxProbeLayoutTest, PackedRecordListsEveryTransmitGroup)
{
    const LayoutCase c = GetParam();
    TempDir dir;
    const int frames = 3;
    {
        C_SBACP s;
        s.SetPrintHook([](const char*) {});
        s.Engine().SetBandLimitMode(c.bandLimit);
        if (c.maxTotalDelay >= 0) s.Engine().SetDelayRange(0, c.maxTotalDelay);
        s.ExecuteCommand("probe pwd " + dir.Prefix());
        s.ExecuteCommand("probe pkb");
        Frames(s, frames);
        EXPECT_LE(s.Engine().probes.Count(), ProbeRegistry::c_Slots);
    }
    const auto expected = DefaultLayout(c.numBands, c.sections);
    EXPECT_EQ(Lines(ReadFile(dir.path / "ProbePacked.txt")), expected);
    // One record per frame, with nothing written beyond the listed counts.
    EXPECT_EQ(ReadFile(dir.path / "ProbePacked.bin").size(), frames * RecordBytes(expected));
}

INSTANTIATE_TEST_SUITE_P(Ranges, TxProbeLayoutTest,
                         ::testing::Values(LayoutCase{0, -1, 160, 8}, LayoutCase{1, -1, 70, 8},
                                           LayoutCase{0, 640, 160, 1}, LayoutCase{4, 2400, 80, 4}));

// Console: each probe mode prints its group, with the scalar per-part forms of the canceller
// and without the state number and pitch that have no useful mean.
struct ConsoleCase
{
    int mode;
    std::vector<std::string> names;
};

class TxProbeConsoleTest : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(TxProbeConsoleTest, ModePrintsItsGroup)
{
    const ConsoleCase c = GetParam();
    C_SBACP s;
    Captured out;
    out.Attach(s);
    s.ExecuteCommand("probe con");
    s.SetProbeMode(c.mode);
    s.SetProbeConsolePeriod(20);   // every second frame
    out.Take();
    Frames(s, 2);
    const auto lines = Lines(out.Take());
    ASSERT_EQ(lines.size(), c.names.size() + 1) << c.mode;
    EXPECT_EQ(lines.back(), "");
    for (size_t i = 0; i < c.names.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), c.names[i]) << lines[i];
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TxProbeConsoleTest,
    ::testing::Values(
        ConsoleCase{2, Join({PerPart("ERL"), PerPart("ERLE")})},
        ConsoleCase{3, Join({PerPart("ERL"), PerPart("ERLE"), PerPart("StepSize")})},
        ConsoleCase{4, {"EchoPeakPartEnergy", "BackPartEnergy", "ForePartEnergy", "MicShadowPartEnergy",
                        "RescuePartEnergy", "BackPartERL", "RescuePartRatio", "RescuePartFlag", "RescueNumParts",
                        "RescueHighBand", "BackERLE", "ForeERLE", "BackForeRatio", "ForeBackRatio", "RescueRatio",
                        "BackDoubleTalk", "ForeTapsUpdate", "BackTapsReset", "ForeTapsReset", "RescueFlag"}},
        ConsoleCase{6, {"Coherence", "SingleTalkDetect", "SignalDetectRatio", "SAD_Thr", "SpkNoiseRatio",
                        "ResEchoNoiseRatio", "OutEchoNoiseRatio", "SpeakerDetect", "ResEchoDetect",
                        "DoubleTalkDetect", "SignalDetect", "NoisePower"}},
        ConsoleCase{7, {"SpeechDetect", "PeakPower", "SpeechPower", "LimiterGain", "NoiseGain", "AGC_Gain"}},
        ConsoleCase{8, {"DualToneMagn", "DualTonePeak1", "DualTonePeak2", "DualToneFloor", "DualToneFreq1",
                        "DualToneFreq2", "DualTone"}},
        ConsoleCase{12, {"AD_MicPartEnergy", "AD_SpkPartEnergy", "AD_BackPartEnergy", "AD_ForePartEnergy",
                         "AD_BackPartERL", "AD_BackPartERLE", "AD_ForePartERLE", "AD_BackERLE", "AD_ForeERLE",
                         "AD_BackForeRatio", "AD_ForeBackRatio", "AD_DoubleTalk", "AD_BackTapsReset",
                         "AD_ForeTapsReset", "AD_TapsUpdate", "AD_BestSectionRatio", "AD_BestSection",
                         "AD_TapsPhaseRatio", "AD_TapsDelay", "AD_Delay", "AD_DelayUpdate"}}));

// A converged canceller with an 80 ms bulk delay: the probes carry the engine's values in
// their scales, the ERLE is well below 0 dB and the delay estimate sits at the bulk delay.
TEST(TxProbesTest, ConvergedCancellerValues)
{
    using namespace EchoScenario;
    TempDir dir;
    // The engine's values after the last tick; the files are complete once the engine is gone.
    float erle[6], erl[6], spkPart[6], fullErle = 0, noise50 = 0;
    int delay = 0, best = 0;
    Byte valid = 0;
    {
        C_SBACP s;
        s.SetPrintHook([](const char*) {});
        s.ExecuteCommand("enable 0x803");   // canceller, rescue, delay estimator
        s.ExecuteCommand("probe pwd " + dir.Prefix());
        s.ExecuteCommand("probe bin");
        const size_t n = size_t(4 * c_Fs);
        EchoRoom room(MakeEchoPath(80, 120, 6, 3));
        Drive(s, Pink(n, -20, 4), White(n, -70, 5), room, [&](int) { s.ProbeTick(); });
        const SbacpEngine& e = s.Engine();
        const EchoCanceller& ec = e.tx.chain.ec;
        std::copy(ec.erle, ec.erle + 6, erle);
        std::copy(ec.erl, ec.erl + 6, erl);
        std::copy(ec.spkPartEnergy, ec.spkPartEnergy + 6, spkPart);
        fullErle = e.tx.fullBandERLE[0];
        noise50 = e.tx.chain.bandStats.reference.P[50];
        delay = e.adaptDelay.delay;
        valid = e.adaptDelay.delayUpdate;
        best = e.adaptDelay.bestSection;
    }

    const auto pErle = LastRecord<float>(dir.path / "ERLE.flt", 6);
    const auto pErl = LastRecord<float>(dir.path / "ERL.flt", 6);
    ASSERT_EQ(pErle.size(), 6u);
    ASSERT_EQ(pErl.size(), 6u);
    for (size_t p = 0; p < 6; ++p)
    {
        EXPECT_EQ(pErle[p], erle[p]) << p;
        EXPECT_EQ(pErl[p], erl[p]) << p;
    }
    // The speech band has converged by more than 15 dB.
    for (size_t p = 1; p <= 4; ++p) EXPECT_LT(PowerToDb(pErle[p]), -15.0f) << p;
    const auto pFullErle = LastRecord<float>(dir.path / "FullBandERLE.flt", 1);
    ASSERT_EQ(pFullErle.size(), 1u);
    EXPECT_EQ(pFullErle[0], fullErle);
    EXPECT_LT(PowerToDb(pFullErle[0]), -10.0f);

    // Power arrays are relative to the full-scale subband power.
    const auto pSpk = LastRecord<float>(dir.path / "SpkPartEnergy.flt", 6);
    ASSERT_EQ(pSpk.size(), 6u);
    for (size_t p = 0; p < 6; ++p) EXPECT_FLOAT_EQ(pSpk[p], spkPart[p] * c_InvRefPower) << p;
    EXPECT_GT(PowerToDb(pSpk[3]), -60.0f);
    const auto pNoise = LastRecord<float>(dir.path / "SpkNoisePSD.flt", 160);
    ASSERT_EQ(pNoise.size(), 160u);
    EXPECT_FLOAT_EQ(pNoise[50], noise50 * c_InvRefPower);
    EXPECT_EQ(ReadFile(dir.path / "SpkNoisePSD.flt").size() % (160 * 4), 0u);

    // Delay: 80 ms of bulk delay are 8 frames (one frame of slack for the banks).
    const auto pDelay = LastRecord<std::int32_t>(dir.path / "AD_Delay.int", 1);
    ASSERT_EQ(pDelay.size(), 1u);
    EXPECT_EQ(pDelay[0], delay);
    EXPECT_NEAR(pDelay[0], 8, 1);
    const auto pValid = LastRecord<std::uint8_t>(dir.path / "AD_DelayUpdate.chr", 1);
    ASSERT_EQ(pValid.size(), 1u);
    EXPECT_EQ(pValid[0], valid);
    const auto pBest = LastRecord<std::int32_t>(dir.path / "AD_BestSection.int", 1);
    ASSERT_EQ(pBest.size(), 1u);
    EXPECT_EQ(pBest[0], best);
}

// The console shows the per-part ERLE of a converged canceller in dB, averaged over the period.
TEST(TxProbesTest, ConsoleErleOfConvergedCanceller)
{
    using namespace EchoScenario;
    C_SBACP s;
    Captured out;
    out.Attach(s);
    s.ExecuteCommand("enable 0x803");
    s.ExecuteCommand("probe con");
    s.SetProbeMode(2);
    s.SetProbeConsolePeriod(1000);
    const size_t n = size_t(4 * c_Fs);
    EchoRoom room(MakeEchoPath(20, 120, 6, 3));
    std::string last;
    Drive(s, Pink(n, -20, 1), White(n, -70, 2), room, [&](int) {
        s.ProbeTick();
        std::string t = out.Take();
        if (!t.empty()) last = t;
    });
    // The summary of the last second: ERLE of the 1-2 kHz part well below 0 dB, ERL near the
    // 6 dB loss of the echo path.
    const auto at = [&](const std::string& name) {
        const auto pos = last.find(name + " [dB] = [");
        EXPECT_NE(pos, std::string::npos) << name << "\n" << last;
        float mn = 0, mean = 0, mx = 0;
        if (pos != std::string::npos)
            std::sscanf(last.c_str() + pos + name.size() + 9, "%f %f %f", &mn, &mean, &mx);
        return std::vector<float>{mn, mean, mx};
    };
    const auto erle = at("ERLE_1000-2000_Hz");
    EXPECT_LT(erle[2], -15.0f) << last;
    EXPECT_LE(erle[0], erle[1]);
    const auto erl = at("ERL_1000-2000_Hz");
    EXPECT_NEAR(erl[1], -6.0f, 4.0f) << last;
}

// Two tones in the far end: the detector's probes give the tone frequencies in Hz and the flag.
TEST(TxProbesTest, DualToneFrequenciesInHz)
{
    TempDir dir;
    {
        C_SBACP s;
        s.SetPrintHook([](const char*) {});
        s.ExecuteCommand("probe pwd " + dir.Prefix());
        s.ExecuteCommand("probe txt");
        Frame in = MakeFrame(), out = MakeFrame(), mic = MakeFrame(), tout = MakeFrame();
        float* mics[1] = {mic.data()};
        long t = 0;
        for (int f = 0; f < 30; ++f)
        {
            for (auto& v : in)
            {
                const double x = double(t++) / 16000.0;
                v = float(6000.0 * (std::sin(2 * M_PI * 700.0 * x) + std::sin(2 * M_PI * 1500.0 * x)));
            }
            s.ProcessRxFrame(in.data(), out.data());
            s.ProbeTick();
            s.ProcessTxFrame(mics, tout.data());
            // The detector runs before the noise trackers: they are held from the tone's first
            // detected frame on, not one frame late.
            const TxProcessor& tx = s.Engine().tx;
            ASSERT_EQ(tx.chain.bandStats.reference.freeze, tx.dualToneDetected) << f;
            ASSERT_EQ(tx.chain.bandStats.microphone.freeze, tx.dualToneDetected) << f;
        }
        ASSERT_EQ(s.Engine().tx.dualToneDetected, 1);
    }
    const auto lastLine = [&](const char* file) { return Lines(ReadFile(dir.path / file)).back(); };
    EXPECT_EQ(lastLine("DualToneFreq1.txt"), "700");
    EXPECT_EQ(lastLine("DualToneFreq2.txt"), "1500");
    EXPECT_EQ(lastLine("DualTone.txt"), "1");
}
