// The 27 commands of the engine.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"

namespace SBACP
{
    namespace
    {
        using Args = const char* const*;

        // Out-of-range numbers saturate instead of wrapping (or being undefined, as atoi's are).
        int ToInt(const char* s) { return ClampToInt(double(std::strtoll(s, nullptr, 10))); }
        // Text that does not begin with a number converts to 0, so a mistyped level reaches its
        // setter as 0 instead of being refused.
        float ToFloat(const char* s) { return static_cast<float>(std::atof(s)); }

        void CmdVer(int, Args, SbacpEngine& e)
        {
            e.printer.Print("\nProduct: %s\nPlatform: %s\n", C_SBACP::c_ProdID, C_SBACP::c_Platform);
            e.printer.Print("Version: %s             Date:    %s\n", C_SBACP::c_Version, C_SBACP::c_Date);
            e.printer.Print("ZIVED Tools Ver: %s     Date:    %s\n\n", c_ToolsVersion, c_ToolsDate);
        }

        // Restart also ends a running test mode and switches the generator off, while the probe
        // mode and probe format stay as they are.
        void CmdRestart(int, Args, SbacpEngine& e) { e.Restart(); }

        void CmdEnable(int argc, Args argv, SbacpEngine& e)
        {
            if (argc == 0)
            {
                e.printer.Print("\n");
                for (int i = 0; i < c_NumEnableFlags; ++i)
                    e.printer.Print("Enable[%2d] : %-20s = %d \n", i, c_EnableBlockName[i], e.tx.enable[i]);
                e.printer.Print("\n");
                return;
            }
            if (argc == 1)
            {
                // The prefix test is case-sensitive: 0x5 hands mask 5 to SetEnableMask, while 0X5
                // falls through to the index read, where decimal conversion stops at the X and
                // gives index 0.
                if (std::strncmp(argv[0], "0x", 2) == 0)
                {
                    // No hexadecimal digit after "0x": no mask is given; here
                    // nothing changes and a warning is printed.
                    char* end = nullptr;
                    const unsigned long mask = std::strtoul(argv[0] + 2, &end, 16);
                    if (end == argv[0] + 2) e.printer.Warning("Invalid argument");
                    else e.tx.SetEnableMask(static_cast<unsigned>(mask));
                    return;
                }
                const int i = ToInt(argv[0]);
                e.printer.Print("Enable[%2d] = %d \n", i, e.tx.GetEnable(i));
                return;
            }
            e.tx.SetEnable(ToInt(argv[0]), ToInt(argv[1]));
        }

        void CmdNmic(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1)
            {
                const int v = ToInt(argv[0]);
                // Counts above c_MaxMics are cut to it and those below 1 become 0, so -3 gives 0.
                // tx.steeredMic is not adjusted here; ProcessTxFrame clamps its own copy to the
                // new count.
                e.tx.numMics = v > TxProcessor::c_MaxMics ? TxProcessor::c_MaxMics : v < 1 ? 0 : v;
            }
            e.printer.Print("NumberOfMics = %d\n", e.tx.numMics);
        }

        void CmdVolume(int argc, Args argv, SbacpEngine& e)
        {
            // The reply shows the level read back from the receive path, not the argument, so it
            // reports what is now in effect.
            if (argc >= 1) e.rx.SetVolumeDb(ToFloat(argv[0]));
            e.printer.Print("Volume = %3.1f dB\n", double(e.rx.GetVolumeDb()));
        }

        void CmdHighpass(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1) e.rx.SetHighPassMode(ToInt(argv[0]));
            e.printer.Print("High pass cutoff frequency = %3.0f Hz\n", double(e.rx.GetHighPassCutoff()));
        }

        void CmdMicgain(int argc, Args argv, SbacpEngine& e)
        {
            // SetMicGainDb limits the value to -20 .. 20 dB and stores a linear factor, which
            // GetMicGainDb converts back. A request for 30 is therefore set as 20 dB.
            if (argc >= 1) e.SetMicGainDb(ToFloat(argv[0]));
            e.printer.Print("MicGain = %3.1f dB\n", double(e.GetMicGainDb()));
        }

        void CmdFreeze(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1)
            {
                // Comparing with 0 reduces the number to 0 or 1 before it is stored in a Byte. A
                // plain conversion would turn 256 into 0 and lose the request.
                const Byte f = ToInt(argv[0]) != 0;
                e.tx.freeze = f;
                e.adaptDelay.freeze = f;
            }
            e.printer.Print("Freeze = %d\n", e.tx.freeze);
        }

        void CmdBandlimit(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1)
            {
                const std::string w = argv[0];
                // Mode numbers are not in order of bandwidth: 4k is mode 4, after 7k and 14k. They
                // index the text table below and the band table in SetBandLimitMode, so all three
                // must agree. Any other word, a misspelt one included, selects mode 0.
                e.SetBandLimitMode(w == "pots" ? 1 : w == "4k" ? 4 : w == "7k" ? 2 : w == "14k" ? 3 : 0);
            }
            static const char* const text[5] = {"Full Bandwidth\n", "Bandwidth = POTS\n", "Bandwidth = 7 kHz\n",
                                                "Bandwidth = 14 kHz\n", "Bandwidth = 4 kHz\n"};
            e.printer.Print("%s", text[e.bandLimitMode]);
        }

        void CmdDelay(int argc, Args argv, SbacpEngine& e)
        {
            if (argc == 1) e.SetDelayRange(ToInt(argv[0]));
            else if (argc >= 2) e.SetDelayRange(ToInt(argv[0]), ToInt(argv[1]));
            if (e.tx.enable[ADAPT_DELAY_ENABLE])
            {
                // The estimator counts in frames of 160 samples. With fixedDelay 320 and maxDelay
                // 8, hi is 320 + 1280 = 1600 samples, printed as 100 ms, and lo is 20 ms.
                const int lo = e.fixedDelay, hi = e.fixedDelay + e.adaptDelay.maxDelay * c_FrameSize;
                e.printer.Print("Audio Delay Min = %d samples = %d ms\n", lo, lo * 1000 / c_SampleRate);
                e.printer.Print("Audio Delay Max = %d samples = %d ms\n", hi, hi * 1000 / c_SampleRate);
            }
            else
            {
                e.printer.Print("Audio Delay = %d samples = %3.1f ms\n", e.fixedDelay,
                                double(e.fixedDelay) * 1000.0 / c_SampleRate);
            }
        }

        void CmdPingdelay(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 2)
            {
                // The frequencies must be stored before the mode switch, because SetTestMode reads
                // them back from ping when it loads the dual tone on the way from mode 0 to mode
                // 5.
                e.ping.SetFrequencies(ToInt(argv[0]), ToInt(argv[1]));
                e.SetTestMode(5);
                e.printer.Print("Ping Audio Delay Frequencies = %d, %d [Hz]\n", e.ping.GetFreq1(), e.ping.GetFreq2());
            }
            if (argc >= 4)
            {
                // Arguments are in ms, the fields in 10 ms frames, so 125 becomes 12. After one
                // end is set the other is moved if needed, which keeps minDelay <= maxDelay. For
                // 300 and 100, min becomes 30, max is raised to at least 30 and then set to 10,
                // and min is pulled down to 10.
                e.ping.minDelay = std::clamp(ToInt(argv[2]) / 10, 0, 160);
                e.ping.maxDelay = std::max(e.ping.maxDelay, e.ping.minDelay);
                e.ping.maxDelay = std::clamp(ToInt(argv[3]) / 10, 0, 160);
                e.ping.minDelay = std::min(e.ping.minDelay, e.ping.maxDelay);
            }
            e.printer.Print("Ping Audio Delay Range = [%d .. %d] [ms]\n", e.ping.minDelay * 10, e.ping.maxDelay * 10);
            e.printer.Print("Ping Audio Delay = %d [ms]\n", e.ping.audioDelay * 10);
        }

        void CmdTest(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1) e.SetTestMode(ToInt(argv[0]));
            e.printer.Print("TestMode = %d\n", e.testMode);
        }

        void CmdSteermic(int argc, Args argv, SbacpEngine& e)
        {
            // The order of min and max matters with no microphones: numMics - 1 is then -1, min
            // yields -1 and the outer max brings it back to 0. std::clamp would be undefined with
            // an upper bound below the lower one. With four microphones, 9 becomes 3.
            if (argc >= 1) e.tx.steeredMic = std::max(0, std::min(ToInt(argv[0]), e.tx.numMics - 1));
            e.printer.Print("SteeredMic = %d\n", e.tx.steeredMic);
        }

        // The first word is tried as a format name, then as pwd, and finally as a mode number. The
        // first two cases return early, so they do not print the mode.
        void CmdProbe(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1)
            {
                const std::string w = argv[0];
                static const char* const formats[4] = {"txt", "bin", "pkb", "con"};
                static const char* const text[4] = {"Probe Format = ASCII\n", "Probe Format = BINARY\n",
                                                    "Probe Format = PACKED BINARY\n", "Probe Format = CONSOLE\n"};
                for (int i = 0; i < 4; ++i)
                    if (w == formats[i])
                    {
                        // Format numbers follow the table order starting at 1, so txt is 1 and con
                        // is 4; reordering the names would change which format is selected.
                        e.probes.SetFormat(i + 1);
                        e.printer.Print("%s", text[i]);
                        return;
                    }
                if (w == "pwd")
                {
                    if (argc >= 2) e.probes.SetPrefix(argv[1]);
                    if (!e.probes.GetPrefix().empty())
                        e.printer.Print("Probe working directory pathname (or file name prefix) :%s\n",
                                        e.probes.GetPrefix().c_str());
                    return;
                }
                // ProbeTick returns at once while no format is chosen, so a mode alone would show
                // nothing. A file format already chosen is kept, and for those ProbeTick does not
                // consult the mode.
                if (e.probes.GetFormat() == ProbeNone) e.probes.SetFormat(ProbeConsole);
                e.SetProbeMode(ToInt(argv[0]));
            }
            e.printer.Print("ProbeMode = %d\n", e.probeMode);
        }

        // Generator commands: the injection point first.
        int InjectionPoint(int argc, Args argv, SbacpEngine& e)
        {
            // These numbers are assigned to e.injection and compared with the Inject constants in
            // the frame methods, so the values must match. No argument means off, and an unknown
            // word warns and also means off.
            if (argc < 1) return 0;
            const std::string w = argv[0];
            if (w == "off") return 0;
            if (w == "tx") return 1;
            if (w == "rx") return 2;
            if (w == "mic") return 3;
            if (w == "spk") return 4;
            e.printer.Warning("Invalid argument");
            return 0;
        }

        void ApplyInjection(int point, SbacpEngine& e)
        {
            // For off, the caller still loads its signal afterwards, but the frame methods do not
            // run the generator while injection is 0.
            if (point == 0) e.generator->SetOff();
            e.injection = point;
        }

        // Positions count from the injection point, which is 0. A missing argument takes its
        // default, and since the match is by position, a later one can be given only if all before
        // it are.
        float Arg(int argc, Args argv, int i, float def) { return i < argc ? ToFloat(argv[i]) : def; }

        void CmdWhite(int argc, Args argv, SbacpEngine& e)
        {
            ApplyInjection(InjectionPoint(argc, argv, e), e);
            e.generator->SetWhite(Arg(argc, argv, 1, -10), Arg(argc, argv, 2, 100), Arg(argc, argv, 3, 0));
        }

        void CmdPink(int argc, Args argv, SbacpEngine& e)
        {
            ApplyInjection(InjectionPoint(argc, argv, e), e);
            e.generator->SetPink(Arg(argc, argv, 1, -10), Arg(argc, argv, 2, 100), Arg(argc, argv, 3, 0));
        }

        void CmdTone(int argc, Args argv, SbacpEngine& e)
        {
            ApplyInjection(InjectionPoint(argc, argv, e), e);
            e.generator->SetTone(Arg(argc, argv, 1, 0), Arg(argc, argv, 2, 1000), Arg(argc, argv, 3, 100),
                                 Arg(argc, argv, 4, 0));
        }

        void CmdDualtone(int argc, Args argv, SbacpEngine& e)
        {
            ApplyInjection(InjectionPoint(argc, argv, e), e);
            // -6.0206 dB is a factor of 0.5, so the two default tones together peak no higher than
            // one tone at 0 dB: 0.5 + 0.5 = 1.
            e.generator->SetDualTone(Arg(argc, argv, 1, -6.0206f), Arg(argc, argv, 2, -6.0206f), Arg(argc, argv, 3, 500),
                                     Arg(argc, argv, 4, 2000), Arg(argc, argv, 5, 100), Arg(argc, argv, 6, 0));
        }

        void CmdSweep(int argc, Args argv, SbacpEngine& e)
        {
            ApplyInjection(InjectionPoint(argc, argv, e), e);
            // The curve word sits between sweep time and on time, and a word other than log gives
            // false. "sweep spk 0 100 4000 5 log" asks for 0 dB, 100 to 4000 Hz, 5 s, with 100 ms
            // on and 0 ms off.
            const bool log = argc > 5 && std::strcmp(argv[5], "log") == 0;
            e.generator->SetSweep(Arg(argc, argv, 1, 0), Arg(argc, argv, 2, 0), Arg(argc, argv, 3, 8000),
                                  Arg(argc, argv, 4, 10), log, Arg(argc, argv, 6, 100), Arg(argc, argv, 7, 0));
        }

        void CmdPulse(int argc, Args argv, SbacpEngine& e)
        {
            ApplyInjection(InjectionPoint(argc, argv, e), e);
            e.generator->SetPulse(Arg(argc, argv, 1, 0), Arg(argc, argv, 2, 500));
        }

        void CmdTxagc(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1) e.tx.agc.SetReferenceDb(ToFloat(argv[0]));
            e.printer.Print("TX AGC Reference Level = %2.1f dB\n", double(e.tx.agc.GetReferenceDb()));
        }

        void CmdTxagcnoise(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1) e.tx.agc.SetNoiseLimitDb(ToFloat(argv[0]));
            e.printer.Print("TX AGC Noise Upper Limit = %2.1f dB\n", double(e.tx.agc.GetNoiseLimitDb()));
        }

        void CmdEqgain(int argc, Args argv, SbacpEngine& e)
        {
            Equalizer& eq = e.tx.equalizer;
            if (argc == 0)
            {
                e.printer.Print("\nGraphic Equalizer Gain Table: \n\n");
                for (int i = 0; i < Equalizer::c_Points; ++i)
                    e.printer.Print("Frequency[%d]= %5.0f Hz, EQ Gain = %2.2f dB \n", i,
                                    double(Equalizer::PointFrequency(i)), double(eq.GainsDb()[i]));
                e.printer.Print("\n");
                return;
            }
            const int i = ToInt(argv[0]);
            if (i < 0 || i >= Equalizer::c_Points)
            {
                e.printer.Print("Band index must be in the 0 .. %d range", Equalizer::c_Points - 1);
                return;
            }
            if (argc >= 2)
            {
                // SetGains takes the whole table, so the current gains are copied, one entry is
                // replaced and the set is handed back. The other bands thus keep their values.
                float gains[Equalizer::c_Points];
                std::copy(eq.GainsDb(), eq.GainsDb() + Equalizer::c_Points, gains);
                gains[i] = ToFloat(argv[1]);
                eq.SetGains(gains);
            }
        }

        void CmdRxloss(int argc, Args argv, SbacpEngine& e)
        {
            // The margin is the first term of the RX loss sum in ProcessRxFrame, so a new value
            // takes part from the next receive frame, provided the limiter and the loss are both
            // enabled.
            if (argc >= 1) e.rx.SetHowlingMarginDb(ToFloat(argv[0]));
            e.printer.Print("RX loss howling margin = %2.1f dB\n", double(e.rx.GetHowlingMarginDb()));
        }

        void CmdRxsad(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1) e.rx.SetHoldTimeMs(ToFloat(argv[0]));
            e.printer.Print("RX SAD hold time = %3.0f ms\n", double(e.rx.GetHoldTimeMs()));
        }

        void CmdClockskew(int argc, Args argv, SbacpEngine& e)
        {
            ClockSkew& c = e.clockSkew;
            // A running test tone is not retuned here: SetTestMode loads it from the bin when mode
            // 6 is entered from mode 0, so the frequency has to be set before the test is started.
            if (argc >= 1) c.SetFrequencyHz(ToFloat(argv[0]));
            if (argc >= 2) c.SetTimeS(ToFloat(argv[1]));
            if (argc >= 3) c.SetThresholdDb(ToFloat(argv[2]));
            // Bins are 50 Hz apart (16000 Hz / 320 points), so bin 20 reads as 1000 Hz.
            e.printer.Print("Clock skew frequency = %5.0f Hz\n", double(c.bin * 50));
            // The reply covers the values just set, or all three when there are no arguments. One
            // frame is 10 ms, hence the factor 0.01: 200 frames read as 2.0 s.
            if (argc == 0 || argc >= 2) e.printer.Print("Clock skew averaging time = %2.1f s\n", double(c.frames) * 0.01);
            if (argc == 0 || argc >= 3)
                e.printer.Print("Clock skew peak ratio threshold = %2.1f dB\n", double(c.GetThresholdDb()));
        }

        void CmdErleforget(int argc, Args argv, SbacpEngine& e)
        {
            if (argc >= 1) e.tx.SetForgetDecRatio(ToInt(argv[0]));
            e.printer.Print("ERLE forgetting ramp decimation ratio = %d \n", e.tx.forgetPeriod);
        }
    }

    // Called at the end of the engine's constructor. The number in each entry equals the most
    // arguments its handler reads, with the injection point counted, so tone with its four values
    // has 5. Keep the two in step when a handler changes.
    void RegisterEngineCommands(SbacpEngine& e)
    {
        CommandTable& t = e.commands;
        t.Register("ver", 0, "Read SBACP Configuration, Version and Date", CmdVer);
        t.Register("restart", 0, "SBACP Restart", CmdRestart);
        t.Register("enable", 2, "[index flag] read/write the enable flags", CmdEnable);
        t.Register("nmic", 1, "[Num. mic] read/write the number of microphones", CmdNmic);
        t.Register("volume", 1, "[vol dB] read/write the speaker volume", CmdVolume);
        t.Register("highpass", 1, "[index] set the high pass mode, read back cutoff frequency [Hz]", CmdHighpass);
        t.Register("micgain", 1, "[gain_dB] read/write the mic gain", CmdMicgain);
        t.Register("freeze", 1, "[freeze flag] read/write the freeze flag", CmdFreeze);
        t.Register("bandlimit", 1, "[pots|4k|7k|14k|Full] set the band limit mode", CmdBandlimit);
        t.Register("delay", 2, "[min,max] read/write the reference alignment delay range [samples]", CmdDelay);
        t.Register("pingdelay", 4, "[f1][f2][min][max] read/write the ping delay frequencies [Hz] and range [ms]",
                   CmdPingdelay);
        t.Register("test", 1, "[test ID] read/write the test number", CmdTest);
        t.Register("steermic", 1, "[Num. mic] read/write the steered mic index", CmdSteermic);
        t.Register("probe", 2,
                   "[index] | [bin|txt|con|pkb] | [pwd workdir] read/write the probe mode or the probe format or the "
                   "working dir pathname",
                   CmdProbe);
        t.Register("white", 4, "[off|tx|rx|mic|spk] [Level_dB] [T_ON_ms] [T_OFF_ms]", CmdWhite);
        t.Register("pink", 4, "[off|tx|rx|mic|spk] [Level_dB] [T_ON_ms] [T_OFF_ms]", CmdPink);
        t.Register("tone", 5, "[off|tx|rx|mic|spk] [Level_dB] [Freq_Hz] [T_ON_ms] [T_OFF_ms]", CmdTone);
        t.Register("dualtone", 7, "[off|tx|rx|mic|spk] [Lev1_dB][Lev2_dB] [F1_Hz][F2_Hz] [T_ON_ms] [T_OFF_ms]",
                   CmdDualtone);
        t.Register("sweep", 8, "[off|tx|rx|mic|spk] [Level_dB] [F1_Hz][F2_Hz][T_s][log][T_ON_ms] [T_OFF_ms]", CmdSweep);
        t.Register("pulse", 3, "[off|tx|rx|mic|spk] [Level_dB] [T_ms]", CmdPulse);
        t.Register("txagc", 1, "[ref dB] read/write the TX AGC reference", CmdTxagc);
        t.Register("txagcnoise", 1, "[ref dB] read/write the TX AGC noise upper limit", CmdTxagcnoise);
        t.Register("eqgain", 2, "[band] [gain_dB] read/write the TX EQ gain for a given band", CmdEqgain);
        t.Register("rxloss", 1, "[marg dB] read/write the RX loss howling margin", CmdRxloss);
        t.Register("rxsad", 1, "[time ms] read/write the RX SAD hold time [ms]", CmdRxsad);
        t.Register("clockskew", 3, "[freq][time][peak_thr] read/write the clock skew frequency [Hz] average time [s]",
                   CmdClockskew);
        t.Register("erleforget", 1, "[dec ratio] read/write the ERLE forgetting ramp decimation ratio", CmdErleforget);
    }
}
