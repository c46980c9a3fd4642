// The command table and every command, as a table of command lines to printed text
// and state.

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SBACP/CommandShell.h"
#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SbacpTestUtil.h"

using namespace SBACP;
using namespace SbacpTest;

namespace
{
    struct Row
    {
        std::vector<std::string> setup;   // run first, output ignored
        std::string line;
        std::string printed;
        std::function<void(SbacpEngine&)> check;
    };

    const std::string c_EnableList =
        "\n"
        "Enable[ 0] : EchoCanceller        = 1 \n"
        "Enable[ 1] : RescueDetector       = 1 \n"
        "Enable[ 2] : Postfilter           = 1 \n"
        "Enable[ 3] : NoiseReduction       = 1 \n"
        "Enable[ 4] : Equalizer            = 1 \n"
        "Enable[ 5] : SpeechDetector       = 1 \n"
        "Enable[ 6] : TxAGC                = 1 \n"
        "Enable[ 7] : HalfDuplex           = 0 \n"
        "Enable[ 8] : RxLimiter            = 1 \n"
        "Enable[ 9] : RxLoss               = 0 \n"
        "Enable[10] : DualToneDetector     = 1 \n"
        "Enable[11] : AdaptDelay           = 1 \n"
        "Enable[12] : TxMute               = 0 \n"
        "Enable[13] : RxMute               = 0 \n"
        "Enable[14] : UserTest             = 0 \n"
        "\n";

    const std::string c_EqTable =
        "\nGraphic Equalizer Gain Table: \n\n"
        "Frequency[0]=   100 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[1]=   150 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[2]=   200 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[3]=   250 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[4]=   300 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[5]=   400 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[6]=   500 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[7]=   650 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[8]=   800 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[9]=  1000 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[10]=  1250 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[11]=  1600 Hz, EQ Gain = 0.00 dB \n"
        "Frequency[12]=  2000 Hz, EQ Gain = 1.10 dB \n"
        "Frequency[13]=  2500 Hz, EQ Gain = 2.40 dB \n"
        "Frequency[14]=  3150 Hz, EQ Gain = 4.00 dB \n"
        "Frequency[15]=  4000 Hz, EQ Gain = 4.40 dB \n"
        "Frequency[16]=  5000 Hz, EQ Gain = 5.00 dB \n"
        "Frequency[17]=  6250 Hz, EQ Gain = 6.00 dB \n"
        "Frequency[18]=  8000 Hz, EQ Gain = 6.00 dB \n"
        "\n";

    auto Nothing = [](SbacpEngine&) {};

    std::vector<Row> Table()
    {
        using E = SbacpEngine;
        return {
            {{}, "ver",
             "\nProduct: SBACP_16kHz_10ms\nPlatform: Win32-Float\n"
             "Version: 01.24Z             Date:    12/13/13\n"
             "ZIVED Tools Ver: 01.16F     Date:    10/04/13\n\n",
             Nothing},
            {{"test 9", "delay 320"}, "restart", "",
             [](E& e) {
                 EXPECT_EQ(e.testMode, 0);
                 EXPECT_EQ(e.fixedDelay, 320);
             }},
            {{}, "enable", c_EnableList, Nothing},
            {{}, "enable 7", "Enable[ 7] = 0 \n", Nothing},
            {{}, "enable 15", "Enable[15] = 0 \n", Nothing},
            {{}, "enable 7 5", "", [](E& e) { EXPECT_EQ(e.tx.enable[7], 1); }},
            {{}, "enable 15 1", "", [](E& e) { EXPECT_EQ(e.tx.GetEnable(15), 0); }},
            {{}, "enable 0x1", "",
             [](E& e) {
                 EXPECT_EQ(e.tx.enable[0], 1);
                 for (int i = 1; i < 15; ++i) EXPECT_EQ(e.tx.enable[i], 0) << i;
             }},
            {{}, "enable 0x7fff", "", [](E& e) { for (int i = 0; i < 15; ++i) EXPECT_EQ(e.tx.enable[i], 1); }},
            {{}, "enable 0xzz", "WARNING: Invalid argument\n", [](E& e) { EXPECT_EQ(e.tx.enable[0], 1); }},
            {{}, "nmic", "NumberOfMics = 1\n", Nothing},
            {{}, "nmic 5", "NumberOfMics = 1\n", Nothing},
            {{}, "nmic -2", "NumberOfMics = 0\n", [](E& e) { EXPECT_EQ(e.tx.numMics, 0); }},
            {{}, "volume", "Volume = 0.0 dB\n", Nothing},
            {{}, "volume 30", "Volume = 20.0 dB\n", Nothing},
            {{}, "volume -50", "Volume = -40.0 dB\n", Nothing},
            {{}, "volume abc", "Volume = 0.0 dB\n", Nothing},
            {{}, "highpass", "High pass cutoff frequency =  80 Hz\n", Nothing},
            {{}, "highpass 3", "High pass cutoff frequency = 200 Hz\n", Nothing},
            {{}, "highpass 7", "High pass cutoff frequency =   0 Hz\n", [](E& e) { EXPECT_EQ(e.rx.highPassMode, 0); }},
            {{}, "micgain 6", "MicGain = 6.0 dB\n", [](E& e) { EXPECT_NEAR(e.micBank.GetGain(), 1.9953f, 1e-4); }},
            {{}, "micgain 40", "MicGain = 20.0 dB\n", Nothing},
            {{}, "micgain -40", "MicGain = -20.0 dB\n", Nothing},
            {{}, "freeze 3", "Freeze = 1\n",
             [](E& e) {
                 EXPECT_EQ(e.tx.freeze, 1);
                 EXPECT_EQ(e.adaptDelay.freeze, 1);
             }},
            {{"freeze 1"}, "freeze 0", "Freeze = 0\n", [](E& e) { EXPECT_EQ(e.adaptDelay.freeze, 0); }},
            {{}, "bandlimit", "Full Bandwidth\n", Nothing},
            {{}, "bandlimit pots", "Bandwidth = POTS\n", [](E& e) { EXPECT_EQ(e.tx.numBands, 70); }},
            {{}, "bandlimit 4k", "Bandwidth = 4 kHz\n", [](E& e) { EXPECT_EQ(e.tx.numBands, 80); }},
            {{}, "bandlimit 7k", "Bandwidth = 7 kHz\n", [](E& e) { EXPECT_EQ(e.tx.numBands, 140); }},
            {{}, "bandlimit 14k", "Bandwidth = 14 kHz\n", [](E& e) { EXPECT_EQ(e.tx.numBands, 160); }},
            {{"bandlimit pots"}, "bandlimit Full", "Full Bandwidth\n", [](E& e) { EXPECT_EQ(e.bandLimitMode, 0); }},
            {{"bandlimit pots"}, "bandlimit POTS", "Full Bandwidth\n", Nothing},
            {{}, "delay", "Audio Delay Min = 0 samples = 0 ms\nAudio Delay Max = 5120 samples = 320 ms\n", Nothing},
            {{}, "delay 1600 4000",
             "Audio Delay Min = 1600 samples = 100 ms\nAudio Delay Max = 4000 samples = 250 ms\n",
             [](E& e) {
                 EXPECT_EQ(e.adaptDelay.maxDelay, 15);
                 EXPECT_EQ(e.adaptDelay.numSections, 4);
                 EXPECT_EQ(e.refWrite, 1600);
             }},
            {{}, "delay 0 480", "Audio Delay Min = 0 samples = 0 ms\nAudio Delay Max = 480 samples = 30 ms\n",
             [](E& e) { EXPECT_EQ(e.adaptDelay.numSections, 1); }},
            {{}, "delay 30000", "Audio Delay Min = 25600 samples = 1600 ms\nAudio Delay Max = 30720 samples = 1920 ms\n",
             Nothing},
            {{"enable 11 0"}, "delay 800 99999", "Audio Delay = 800 samples = 50.0 ms\n",
             [](E& e) { EXPECT_EQ(e.adaptDelay.maxDelay, 32); }},
            {{}, "pingdelay", "Ping Audio Delay Range = [0 .. 1600] [ms]\nPing Audio Delay = 0 [ms]\n",
             [](E& e) { EXPECT_EQ(e.testMode, 0); }},
            {{}, "pingdelay 1000 2000 300 100",
             "Ping Audio Delay Frequencies = 1000, 2000 [Hz]\n"
             "Ping Audio Delay Range = [100 .. 100] [ms]\nPing Audio Delay = 0 [ms]\n",
             [](E& e) {
                 EXPECT_EQ(e.testMode, 5);
                 EXPECT_EQ(e.injection, E::InjectSpk);
                 EXPECT_EQ(e.generator->GetKind(), TestSignalGenerator::DualTone);
             }},
            {{}, "pingdelay 100 9000",
             "Ping Audio Delay Frequencies = 500, 4000 [Hz]\n"
             "Ping Audio Delay Range = [0 .. 1600] [ms]\nPing Audio Delay = 0 [ms]\n",
             Nothing},
            {{}, "test 6", "TestMode = 6\n",
             [](E& e) {
                 EXPECT_EQ(e.generator->GetKind(), TestSignalGenerator::Tone);
                 EXPECT_EQ(e.injection, E::InjectSpk);
             }},
            {{}, "test 99", "TestMode = 99\n", Nothing},
            {{}, "steermic 3", "SteeredMic = 0\n", Nothing},
            {{}, "probe", "ProbeMode = 0\n", Nothing},
            {{}, "probe con", "Probe Format = CONSOLE\n", [](E& e) { EXPECT_EQ(e.probes.GetFormat(), ProbeConsole); }},
            {{}, "probe pkb", "Probe Format = PACKED BINARY\n", Nothing},
            {{}, "probe 3", "ProbeMode = 3\n",
             [](E& e) {
                 EXPECT_EQ(e.probes.GetFormat(), ProbeConsole);
                 EXPECT_EQ(e.probeMode, 3);
             }},
            {{"probe txt"}, "probe 2", "ProbeMode = 2\n", [](E& e) { EXPECT_EQ(e.probes.GetFormat(), ProbeText); }},
            {{}, "probe pwd /tmp/x_", "Probe working directory pathname (or file name prefix) :/tmp/x_\n",
             [](E& e) { EXPECT_EQ(e.probes.GetPrefix(), "/tmp/x_"); }},
            {{}, "probe pwd", "", Nothing},
            {{}, "white spk", "",
             [](E& e) {
                 EXPECT_EQ(e.injection, E::InjectSpk);
                 EXPECT_EQ(e.generator->GetKind(), TestSignalGenerator::White);
                 EXPECT_EQ(e.generator->GetOnFrames(), 10);
             }},
            {{"white spk"}, "pink", "",
             [](E& e) {
                 EXPECT_EQ(e.injection, 0);
                 EXPECT_EQ(e.generator->GetKind(), TestSignalGenerator::Pink);
             }},
            {{}, "tone loud", "WARNING: Invalid argument\n", [](E& e) { EXPECT_EQ(e.injection, 0); }},
            {{}, "tone mic -10 440 20 980", "",
             [](E& e) {
                 EXPECT_EQ(e.injection, E::InjectMic);
                 EXPECT_EQ(e.generator->GetOnFrames(), 2);
                 EXPECT_EQ(e.generator->GetOffFrames(), 98);
             }},
            {{}, "dualtone rx", "", [](E& e) { EXPECT_EQ(e.generator->GetKind(), TestSignalGenerator::DualTone); }},
            {{}, "sweep tx 0 100 4000 2 log 50 50", "",
             [](E& e) {
                 EXPECT_EQ(e.injection, E::InjectTx);
                 EXPECT_EQ(e.generator->GetKind(), TestSignalGenerator::Sweep);
                 EXPECT_EQ(e.generator->GetOffFrames(), 5);
             }},
            {{}, "pulse tx -6 250", "", [](E& e) { EXPECT_EQ(e.generator->GetKind(), TestSignalGenerator::Pulse); }},
            {{}, "txagc", "TX AGC Reference Level = -20.0 dB\n", Nothing},
            {{}, "txagc -5", "TX AGC Reference Level = -10.0 dB\n", Nothing},
            {{}, "txagc -40", "TX AGC Reference Level = -30.0 dB\n", Nothing},
            {{}, "txagcnoise -100", "TX AGC Noise Upper Limit = -80.0 dB\n", Nothing},
            {{}, "txagcnoise -50", "TX AGC Noise Upper Limit = -50.0 dB\n", Nothing},
            {{}, "eqgain", c_EqTable, Nothing},
            {{}, "eqgain 19", "Band index must be in the 0 .. 18 range", Nothing},
            {{}, "eqgain -1 3", "Band index must be in the 0 .. 18 range", Nothing},
            {{}, "eqgain 3", "", Nothing},
            {{}, "eqgain 3 20", "", [](E& e) { EXPECT_FLOAT_EQ(e.tx.equalizer.GainsDb()[3], 12.0f); }},
            {{}, "rxloss -50", "RX loss howling margin = -40.0 dB\n", Nothing},
            {{}, "rxloss 3", "RX loss howling margin = 0.0 dB\n", Nothing},
            {{}, "rxsad 35", "RX SAD hold time =  40 ms\n", Nothing},
            {{}, "rxsad 2000", "RX SAD hold time = 100 ms\n", Nothing},
            {{}, "rxsad 70", "RX SAD hold time =  70 ms\n", Nothing},
            {{}, "clockskew",
             "Clock skew frequency =  4000 Hz\nClock skew averaging time = 4.0 s\n"
             "Clock skew peak ratio threshold = 20.0 dB\n",
             Nothing},
            {{}, "clockskew 4025", "Clock skew frequency =  4050 Hz\n", [](E& e) { EXPECT_EQ(e.clockSkew.bin, 81); }},
            {{}, "clockskew 9000 20", "Clock skew frequency =  8000 Hz\nClock skew averaging time = 10.0 s\n",
             [](E& e) {
                 EXPECT_EQ(e.clockSkew.bin, 160);
                 EXPECT_EQ(e.clockSkew.frames, 1000);
             }},
            {{}, "clockskew 100 0.5 70",
             "Clock skew frequency =  4000 Hz\nClock skew averaging time = 1.0 s\n"
             "Clock skew peak ratio threshold = 60.0 dB\n",
             [](E& e) { EXPECT_NEAR(e.clockSkew.threshold, 0.001f, 1e-7); }},
            {{}, "erleforget 1", "ERLE forgetting ramp decimation ratio = 1 \n", Nothing},
            {{}, "erleforget 100", "ERLE forgetting ramp decimation ratio = 40 \n", Nothing},
            {{}, "erleforget 7", "ERLE forgetting ramp decimation ratio = 7 \n", Nothing},
            // Values far beyond any range (or no number at all) clamp like the near ones.
            {{}, "rxsad 1e30", "RX SAD hold time = 100 ms\n", Nothing},
            {{}, "rxsad -1e30", "RX SAD hold time =  40 ms\n", Nothing},
            {{}, "rxsad nan", "RX SAD hold time =  40 ms\n", Nothing},
            {{}, "clockskew 1e30 1e30", "Clock skew frequency =  8000 Hz\nClock skew averaging time = 10.0 s\n",
             Nothing},
            {{}, "clockskew -1e30 inf", "Clock skew frequency =  4000 Hz\nClock skew averaging time = 10.0 s\n",
             Nothing},
            {{}, "erleforget 99999999999", "ERLE forgetting ramp decimation ratio = 40 \n", Nothing},
            {{}, "tone mic -10 440 1e30 1e30", "",
             [](E& e) {
                 EXPECT_EQ(e.generator->GetOnFrames(), std::numeric_limits<int>::max());
                 EXPECT_EQ(e.generator->GetOffFrames(), std::numeric_limits<int>::max());
             }},
            {{}, "# a comment line", "", Nothing},
            {{}, "nosuch 1 2", "WARNING: Unknown command 'nosuch'\n", Nothing},
            {{}, "volume,6", "Volume = 6.0 dB\n", Nothing},
        };
    }
}

TEST(CommandShellTest, CommandLinesToTextAndState)
{
    for (const Row& row : Table())
    {
        C_SBACP s;
        Captured out;
        out.Attach(s);
        for (const auto& l : row.setup) s.ExecuteCommand(l);
        out.Take();
        s.ExecuteCommand(row.line);
        EXPECT_EQ(out.Take(), row.printed) << "command: " << row.line;
        SCOPED_TRACE("command: " + row.line);
        row.check(s.Engine());
    }
}

TEST(CommandShellTest, TableContents)
{
    C_SBACP s;
    const CommandTable& t = s.Engine().commands;
    const char* names[] = {"help", "#", "ver", "restart", "enable", "nmic", "volume", "highpass", "micgain", "freeze",
                           "bandlimit", "delay", "pingdelay", "test", "steermic", "probe", "white", "pink", "tone",
                           "dualtone", "sweep", "pulse", "txagc", "txagcnoise", "eqgain", "rxloss", "rxsad",
                           "clockskew", "erleforget"};
    const int counts[] = {1, 0, 0, 0, 2, 1, 1, 1, 1, 1, 1, 2, 4, 1, 1, 2, 4, 4, 5, 7, 8, 3, 1, 1, 2, 1, 1, 3, 1};
    ASSERT_EQ(t.Count(), 29);
    EXPECT_EQ(t.Capacity(), 40);
    for (int i = 0; i < 29; ++i)
    {
        EXPECT_EQ(t.Entry(i).name, names[i]);
        EXPECT_EQ(t.Entry(i).argCount, counts[i]) << names[i];
        EXPECT_EQ(t.Find(names[i]), i);
    }
    EXPECT_EQ(t.Find("VER"), -1);
    EXPECT_EQ(t.Find(""), -1);
    EXPECT_EQ(t.Find(nullptr), -1);
    EXPECT_EQ(t.Entry(t.Find("bandlimit")).help, "[pots|4k|7k|14k|Full] set the band limit mode");
    EXPECT_EQ(t.Entry(t.Find("help")).help, "\tGive help on all available commands");
}

TEST(CommandShellTest, RegistrationWarnings)
{
    C_SBACP s;
    std::vector<std::string> parts;
    s.SetPrintHook([&](const char* t) { parts.push_back(t); });
    CommandTable& t = s.Engine().commands;
    t.Register("ver", 0, "again", nullptr);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "WARNING: ");
    EXPECT_EQ(parts[1], "Command 'ver' redefinition");
    EXPECT_EQ(parts[2], "\n");
    EXPECT_EQ(t.Count(), 29);
    parts.clear();
    for (int i = 0; i < 13; ++i) t.Register(("x" + std::to_string(i)).c_str(), 0, "", nullptr);
    EXPECT_EQ(t.Count(), 40);
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[1], "Max number of command exceeded");
    EXPECT_EQ(parts[4], "Max number of command exceeded");
}

TEST(CommandShellTest, LongMessagesAreCut)
{
    Printer p;
    std::string got;
    p.SetHook([&](const char* t) { got = t; });
    const int n = p.Print("%s", std::string(600, 'x').c_str());
    EXPECT_EQ(n, 255);
    EXPECT_EQ(got.size(), 255u);
}

TEST(CommandShellTest, HelpListsEveryCommand)
{
    C_SBACP s;
    Captured out;
    out.Attach(s);
    s.ExecuteCommand("help");
    const std::string text = out.Take();
    EXPECT_NE(text.find("erleforget"), std::string::npos);
    EXPECT_NE(text.find("[off|tx|rx|mic|spk] [Level_dB] [T_ms]"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 29);
}

TEST(CommandShellTest, FatalErrorEndsTheProcess)
{
    EXPECT_EXIT(
        {
            Printer p;
            p.SetHook([](const char* t) { fputs(t, stderr); });
            p.Fatal("Can't open %s", "x");
        },
        ::testing::ExitedWithCode(255), "FATAL ERROR: Can't open x\n");
}
