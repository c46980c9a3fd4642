/*
 * Renders the state of the SBACP library as text for the log. StateText reads the getters one
 * after another into name and value pairs, Format aligns them into lines, and FlagsText does the
 * same for the enable flags, whose block StateText appends at the end. Values are turned into
 * strings first, so Format deals with text alone.
 */
#include "PjsAudioDev/aec/AecInfoImpl.h"

#include <algorithm>
#include <cstdio>

#include "ESS/Assert.h"
#include "SBACP/Sbacp.h"

namespace PjsAudioDev
{
    namespace AecInfoImpl
    {
        namespace
        {
            // Building a std::string from a null pointer is undefined, so a null is shown as a
            // visible marker instead.
            std::string Text(const char* p) { return p != nullptr ? std::string(p) : std::string("<NULL>"); }
            std::string Int(int v) { return std::to_string(v); }
            // Shows the byte as a number, so 1 appears as the digit and not as a control
            // character.
            std::string Byte(unsigned char v) { return std::to_string(static_cast<unsigned>(v)); }
            std::string Float(float v)
            {
                char buf[64];
                // Six decimals, so -12.5 becomes "-12.500000". Even the largest float needs only
                // 39 digits before the point, which fits the buffer with sign, decimals and
                // terminator.
                std::snprintf(buf, sizeof(buf), "%f", static_cast<double>(v));
                return buf;
            }

            // The position in this table is the flag number passed to GetEnable, so the order must
            // follow the library's numbering. Adding or removing a name also means changing the
            // loop bound in FlagsText.
            const char* const c_flagNames[] = {
                "AEC_ENABLE",        "RESCUE_ENABLE",      "POSTFILTER_ENABLE", "NOISE_RED_ENABLE",
                "TX_EQ_ENABLE",      "SPEECH_DET_ENABLE",  "TX_AGC_ENABLE",     "HALF_DUPLEX_ENABLE",
                "RX_LIMITER_ENABLE", "RX_LOSS_ENABLE",     "DUALTONE_DET_ENABLE", "ADAPT_DELAY_ENABLE",
                "TX_MUTE_ENABLE",    "RX_MUTE_ENABLE",     "USER_TEST_ENABLE",
            };
        }

        std::string Format(const Pairs& res, const std::string& prefix)
        {
            // Finds the longest name, which sets the column for the whole list. For an empty list
            // the result is the end iterator, which must not be dereferenced; hence the assertion
            // before the width is taken.
            const auto i = std::max_element(res.begin(), res.end(), [](const auto& a, const auto& b) {
                return a.first.size() < b.first.size();
            });
            ESS_ASSERT(i != res.end());
            const std::size_t width = i->first.size() + 1;

            std::string out;
            for (const auto& [name, value] : res)
            {
                out += prefix;
                out += name;
                // The width is at least one more than any name, so the unsigned subtraction cannot
                // wrap. Among the flags the longest name is DUALTONE_DET_ENABLE with 19
                // characters, so the width is 20 and AEC_ENABLE gets 10 spaces.
                out.append(width - name.size(), ' ');
                out += ": ";
                out += value;
                out += '\n';
            }
            return out;
        }

        // Each label is the name of the library getter, so a log line leads straight to its call.
        // The getters run one by one, so the caller has to keep the library from processing frames
        // meanwhile if the values are to belong together.
        std::string StateText(const SBACP::C_SBACP& a)
        {
            const Pairs list = {
                {"GetVer", Text(a.GetVer())},
                {"GetDate", Text(a.GetDate())},
                {"GetProdID", Text(a.GetProdID())},
                {"GetPlatform", Text(a.GetPlatform())},
                {"GetSampleRate", Int(a.GetSampleRate())},
                {"GetFrameSize", Int(a.GetFrameSize())},
                {"GetAudioDelayMin", Int(a.GetAudioDelayMin())},
                {"GetAudioDelayMax", Int(a.GetAudioDelayMax())},
                {"GetDelayChange", Byte(a.GetDelayChange())},
                {"GetDelayUpdate", Byte(a.GetDelayUpdate())},
                {"GetAudioDelay", Int(a.GetAudioDelay())},
                {"GetNumberOfMics", Int(a.GetNumberOfMics())},
                {"GetMicGain_dB", Float(a.GetMicGain_dB())},
                {"GetMicLevel_dB", Float(a.GetMicLevel_dB())},
                {"GetSpkLevel_dB", Float(a.GetSpkLevel_dB())},
                {"GetVolume_dB", Float(a.GetVolume_dB())},
                {"GetTxAGC_Ref_dB", Float(a.GetTxAGC_Ref_dB())},
                {"GetTxNoiseMax_dB", Float(a.GetTxNoiseMax_dB())},
                {"GetTxAGC_SpeechLevel_dB", Float(a.GetTxAGC_SpeechLevel_dB())},
                {"GetFullBandERL_dB", Float(a.GetFullBandERL_dB())},
                {"GetFullBandERLE_dB", Float(a.GetFullBandERLE_dB())},
                {"GetFreeze", Byte(a.GetFreeze())},
                {"GetForgetDecRatio", Int(a.GetForgetDecRatio())},
                {"GetBandLimitMode", Int(a.GetBandLimitMode())},
                {"GetTestMode", Int(a.GetTestMode())},
                {"GetPingFreq1", Int(a.GetPingFreq1())},
                {"GetPingFreq2", Int(a.GetPingFreq2())},
                {"GetPingDelayMin", Int(a.GetPingDelayMin())},
                {"GetPingDelayMax", Int(a.GetPingDelayMax())},
                {"GetPingDetect", Byte(a.GetPingDetect())},
                {"GetPingTimeout", Byte(a.GetPingTimeout())},
                {"GetPingDelay", Int(a.GetPingDelay())},
                {"GetClockSkewDelta", Float(a.GetClockSkewDelta())},
                {"GetClockSkewUpdate", Byte(a.GetClockSkewUpdate())},
                {"GetSignalDetect", Byte(a.GetSignalDetect())},
                {"GetSpeechDetect", Byte(a.GetSpeechDetect())},
                {"GetSpeakerDetect", Byte(a.GetSpeakerDetect())},
                {"GetMicDelayLineDepth", Int(a.GetMicDelayLineDepth())},
                {"GetMicDelayLineDepthMax", Int(a.GetMicDelayLineDepthMax())},
                {"GetSpkDelayLineDepth", Int(a.GetSpkDelayLineDepth())},
                // The library keeps one depth limit for both delay lines.
                {"GetSpkDelayLineDepthMax", Int(a.GetMicDelayLineDepthMax())},
                {"GetProbeMode", Int(a.GetProbeMode())},
            };
            // State and flags are formatted separately, so each block gets its own column width:
            // 24 for the state names, 20 for the flags, which are also indented by four spaces.
            return Format(list, std::string()) + "FLAGS: \n" + FlagsText(a);
        }

        std::string FlagsText(const SBACP::C_SBACP& a)
        {
            Pairs list;
            // The bound equals the number of entries in c_flagNames; a larger one would read past
            // the table.
            for (int i = 0; i < 15; ++i)
                list.emplace_back(c_flagNames[i], a.GetEnable(i) ? "1" : "-");
            return Format(list, "    ");
        }
    }
}
