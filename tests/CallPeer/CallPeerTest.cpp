#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "CvDsp/DtmfDetector.h"

#include "CallPeer/InbandKeyGate.h"
#include "CallPeer/PeerOptions.h"
#include "CallPeer/PeerError.h"
#include "CallPeer/Recording.h"
#include "CallPeer/SeqTracker.h"
#include "CallPeer/TelephoneEvents.h"

namespace
{
    using namespace CallPeer;

    // 8 kHz audio from (start s, length s, frequencies) pieces, each frequency at amplitude 4000.
    struct Piece
    {
        double at, length;
        std::vector<double> hz;
    };

    std::vector<std::int16_t> Compose(const std::vector<Piece>& pieces, double seconds)
    {
        std::vector<double> x(static_cast<std::size_t>(seconds * 8000), 0.0);
        for (const Piece& p : pieces)
            for (std::size_t i = static_cast<std::size_t>(p.at * 8000); i < static_cast<std::size_t>((p.at + p.length) * 8000) && i < x.size(); ++i)
                for (double f : p.hz) x[i] += 4000.0 * std::sin(2 * M_PI * f * static_cast<double>(i) / 8000);
        std::vector<std::int16_t> out(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<std::int16_t>(std::lround(std::clamp(x[i], -32000.0, 32000.0)));
        return out;
    }

    std::string Keys(const std::vector<std::int16_t>& samples)
    {
        CvDsp::DtmfDetector detector(CvDsp::DtmfDetectorProfile{8, 8, -26, false, 8000});
        for (std::int16_t s : samples) detector.AddSample(s);
        return detector.PopDetected();
    }

    struct GateRow
    {
        const char* name;
        std::vector<Piece> pieces;
        const char* keys;
    };

    void PrintTo(const GateRow& r, std::ostream* os) { *os << r.name; }

    class InbandKeys : public testing::TestWithParam<GateRow>
    {
    };

    // A voice with energy at a key's two frequencies among its others (talk-off) is no key;
    // keys, alone or beside such a voice, are heard exactly.
    TEST_P(InbandKeys, OnlyBlocksAKeyDominatesReachTheDetector)
    {
        EXPECT_EQ(GetParam().keys, Keys(KeepKeyBlocks(Compose(GetParam().pieces, 2.0))));
    }

    const Piece c_seven{0.1, 0.1, {852, 1209}}, c_eight{0.3, 0.1, {852, 1336}}, c_nine{0.5, 0.1, {852, 1477}};
    // "3"'s tones under a voice's other partials, as loud.
    const Piece c_voiceWithThree{0.8, 0.6, {697, 1477, 320, 540, 2100, 2650}};

    INSTANTIATE_TEST_SUITE_P(
        Rows, InbandKeys,
        testing::Values(GateRow{"KeysAlone", {c_seven, c_eight, c_nine}, "789"},
                        GateRow{"VoiceAlone", {c_voiceWithThree}, ""},
                        GateRow{"KeysThenVoice", {c_seven, c_eight, c_nine, c_voiceWithThree}, "789"}),
        [](const testing::TestParamInfo<GateRow>& i) { return std::string(i.param.name); });

    TEST(InbandKeysFixture, TheVoiceAloneFoolsTheDetector)
    {
        // What the gate is for: without it the same voice is heard as a key.
        EXPECT_EQ("3", Keys(Compose({c_voiceWithThree}, 2.0)));
    }

    // Over two of the detector's 102-sample blocks of "8" (0.3-0.4 s), a neighbour of its
    // column as loud as its own tones: the blocks stay the key's (the gate keeps them), but
    // the detector loses the key there, as a coded tone's noise made it lose it.
    const Piece c_eightNoise{2652.5 / 8000, 204.0 / 8000, {1209}};
    // "8" again after the players' 40 ms pause.
    const Piece c_eightAgain{0.44, 0.1, {852, 1336}}, c_nineLater{0.6, 0.1, {852, 1477}};

    class ReadKeysRows : public testing::TestWithParam<GateRow>
    {
    };

    // A key the detector loses inside its tone is one key; a key played again after a pause
    // is two.
    TEST_P(ReadKeysRows, AKeyHeldThroughTheDetectorsGapIsOneKey)
    {
        EXPECT_EQ(GetParam().keys, ReadKeys(Compose(GetParam().pieces, 2.0)));
    }

    INSTANTIATE_TEST_SUITE_P(
        Rows, ReadKeysRows,
        testing::Values(GateRow{"KeysAlone", {c_seven, c_eight, c_nine}, "789"},
                        GateRow{"NoisyBlocksInAKey", {c_seven, c_eight, c_eightNoise, c_nine}, "789"},
                        GateRow{"KeyAgainAfterAPause", {c_seven, c_eight, c_eightAgain, c_nineLater}, "7889"},
                        GateRow{"KeysThenVoice", {c_seven, c_eight, c_nine, c_voiceWithThree}, "789"}),
        [](const testing::TestParamInfo<GateRow>& i) { return std::string(i.param.name); });

    TEST(InbandKeysFixture, TheNoisyBlocksSplitTheKeyForTheDetectorAlone)
    {
        EXPECT_EQ("7889", Keys(KeepKeyBlocks(Compose({c_seven, c_eight, c_eightNoise, c_nine}, 2.0))));
    }

    struct SeqRow
    {
        const char* name;
        std::vector<int> seqs;
        std::uint64_t expected;
        std::uint64_t lost;
    };

    void PrintTo(const SeqRow& r, std::ostream* os) { *os << r.name; }

    class SeqLoss : public testing::TestWithParam<SeqRow>
    {
    };

    TEST_P(SeqLoss, CountsWhatTheNumbersSay)
    {
        SeqTracker t;
        for (int s : GetParam().seqs) t.Add(static_cast<std::uint16_t>(s));
        EXPECT_EQ(GetParam().expected, t.Expected());
        EXPECT_EQ(GetParam().lost, t.Lost());
    }

    INSTANTIATE_TEST_SUITE_P(
        Rows, SeqLoss,
        testing::Values(SeqRow{"InOrderLosesNothing", {10, 11, 12, 13}, 4, 0},
                        SeqRow{"AGapIsLoss", {10, 11, 14, 15}, 6, 2},
                        SeqRow{"TheWrapIsNoGap", {65534, 65535, 0, 1}, 4, 0},
                        SeqRow{"AGapAcrossTheWrap", {65534, 1}, 4, 2},
                        SeqRow{"LateAndReorderedArrivalsAreNotLost", {10, 12, 11, 9}, 4, 0},
                        SeqRow{"DuplicatesDoNotMakeLossNegative", {10, 11, 11, 11, 12}, 3, 0}),
        [](const testing::TestParamInfo<SeqRow>& i) { return std::string(i.param.name); });

    // A digit counts once for its event, however many packets (updates, three end packets)
    // carry it; a repeated key is a new event with a new timestamp.
    TEST(TelephoneEvents, OneDigitPerEventInOrder)
    {
        struct Pkt
        {
            std::uint32_t ssrc, ts;
            std::uint8_t event;
        };
        const Pkt pkts[] = {{7, 100, 1}, {7, 100, 1}, {7, 100, 1}, {7, 900, 1}, {7, 900, 1}, {7, 1700, 11},
                            {7, 2500, 16} /* flash: no digit */, {7, 3300, 10}, {7, 4100, 15},
                            {8, 4100, 3} /* another source, same timestamp */};
        TelephoneEvents ev;
        for (const Pkt& p : pkts)
        {
            const std::uint8_t payload[4] = {p.event, 0x8a, 0x01, 0x40};
            EXPECT_TRUE(ev.Add(p.ssrc, p.ts, payload, sizeof(payload)));
        }
        EXPECT_EQ("11#*D3", ev.Digits());
        const std::uint8_t shortPayload[3] = {5, 0, 0};
        EXPECT_FALSE(ev.Add(7, 9999, shortPayload, sizeof(shortPayload)));
        EXPECT_EQ("11#*D3", ev.Digits());
    }

    TEST(Recording, PlacesByPositionAndStaysWithinItsBound)
    {
        Recording r(8000, 10);
        r.Place(4, {1, 2});
        r.Place(-1, {7, 8});       // the part before the start is dropped
        r.Place(8, {5, 6, 7, 8});  // the part past the bound too
        r.Place(1000000, {9});
        EXPECT_EQ((std::vector<std::int16_t>{8, 0, 0, 0, 1, 2, 0, 0, 5, 6}), r.Samples());
    }

    TEST(PeerOptions, RefusesWhatCannotWork)
    {
        const std::vector<std::string> base = {"--port", "40000", "--codec", "opus", "--far-end", "f.wav",
                                               "--record", "s.wav", "--report", "p.json"};
        const PeerOptions ok = PeerOptions::Parse(base);
        EXPECT_EQ(40000, ok.m_port);
        EXPECT_FALSE(ok.m_pt);
        EXPECT_EQ(30.0, ok.m_seconds);

        const std::vector<std::pair<std::string, std::string>> bad = {
            {"--port", "65535"},  // the RTCP port would not exist
            {"--port", "12ab"}, {"--codec", "g729"}, {"--seconds", "0"}, {"--pt", "128"}, {"--pt", "101"},
            {"--volume", "3"}};
        for (const auto& [name, value] : bad)
        {
            std::vector<std::string> args = base;
            args.push_back(name);
            args.push_back(value);
            EXPECT_THROW(PeerOptions::Parse(args), PeerError) << name << " " << value;
        }
        EXPECT_THROW(PeerOptions::Parse({"--port", "40000"}), PeerError);
        EXPECT_THROW(PeerOptions::Parse({"--port"}), PeerError);
    }
}
