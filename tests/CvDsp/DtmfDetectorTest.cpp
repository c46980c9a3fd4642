/*
 * Feeds synthetic 8000 Hz signals to the DTMF detector and to the receiver functions, and checks
 * the reported keys as well as the limits and counters they keep. The helpers build a vector of
 * samples, Framed puts silence around it, and Detect passes it to a fresh detector one sample at a
 * time while collecting the popped keys. The detector judges blocks of 102 samples and reports a
 * key once two blocks in a row agree, so the durations and leads are worked out from that block
 * length.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CvDsp/BasicFreqGenerator.h"
#include "CvDsp/DtmfDetector.h"
#include "CvDsp/DtmfReceiver.h"
#include "DtmfSignals.h"
#include "Support/EssDeath.h"

using namespace DtmfTest;
using CvDsp::DtmfDetector;
using CvDsp::DtmfDetectorProfile;

namespace
{
    // In order: twist limit, reverse twist limit, threshold, special-grid flag and sample rate.
    const DtmfDetectorProfile c_std{8, 8, -26, false, 8000};
    const DtmfDetectorProfile c_spc{8, 8, -26, true, 8000};

    Samples Key1(double amp, int count)
    {
        return Tone(697, 1209, amp, amp, count);
    }

    // Silence, the tone, silence: the tone cannot start on a block edge by accident.
    Samples Framed(const Samples& tone, int lead = 333, int tail = 400)
    {
        // With 102-sample blocks, 333 = 3 * 102 + 27 starts the tone 27 samples into the fourth
        // block. The tail completes the block in which the tone ends, since a partly filled block
        // is not judged.
        Samples s = Silence(lead);
        Append(s, tone);
        return Append(s, Silence(tail));
    }
}

TEST(DtmfReceiver, CoefficientsAtTheTelephoneRate)
{
    // The values are close to 32768 * cos(2 * pi * f / 8000). For 2047 Hz, just above a quarter of
    // the rate, the cosine is slightly negative and gives -1209.
    struct Row { bool special; std::int16_t rows[4]; std::int16_t cols[4]; } const grids[] = {
        {false, {27977, 26954, 25699, 24217}, {19071, 16323, 13083, 9314}},
        {true, {7122, 4693, -1209, -3953}, {-7674, -11750, -15852, -21103}},
    };
    for (const Row& g : grids)
    {
        DtmfDetector det(g.special ? c_spc : c_std);
        for (int i = 0; i < 4; ++i)
        {
            EXPECT_EQ(det.State().filters.coef[i], g.rows[i]) << g.special << " row " << i;
            EXPECT_EQ(det.State().filters.coef[4 + i], g.cols[i]) << g.special << " col " << i;
        }
    }
}

TEST(DtmfReceiver, ConfiguredLimits)
{
    // The twist limits are power ratios scaled by 1024: 8 dB gives 1024 * 10^0.8 = 6461 and 4 dB
    // gives 2572. The default normal limit is 6460, one less than a configured 8 dB, so the last
    // row can tell an untouched default from a computed value.
    struct Row { const char* name; int twist, reverse, threshold; std::int64_t normal, rev; std::int32_t thr; } const rows[] = {
        {"the users' settings", 8, 8, -26, 6461, 6461, 82516},
        {"4 dB is the reverse default", 4, 4, -26, 2572, 2572, 82516},
        {"negative twists and -99 keep the defaults", -1, -1, -99, 6460, 2572, 10438},
    };
    for (const Row& r : rows)
    {
        DtmfDetector det({r.twist, r.reverse, r.threshold, false, 8000});
        EXPECT_EQ(det.State().normalTwist, r.normal) << r.name;
        EXPECT_EQ(det.State().reverseTwist, r.rev) << r.name;
        EXPECT_EQ(det.State().threshold, r.thr) << r.name;
    }
}

TEST(DtmfDetector, EveryKeyOfEachGridInNoiseAndNoneOfTheOther)
{
    for (bool special : {false, true})
    {
        const Samples clean = Generated(c_allKeys, special);
        // 10 dB below the power of the two sines while a tone plays.
        const double amp = CvDsp::LineFreqGenerator::Amplitude(-28);
        // A sine of peak amp has mean square amp * amp / 2, so the two sines together have amp *
        // amp.
        const double tonePower = amp * amp;
        for (unsigned seed = 1; seed <= 3; ++seed)
        {
            const Samples noisy = WithNoise(clean, tonePower / 10.0, seed);
            EXPECT_EQ(Detect(noisy, special), c_allKeys) << "special " << special << " seed " << seed;
            EXPECT_EQ(Detect(noisy, !special), "") << "special " << special << " seed " << seed;
        }
    }
}

TEST(DtmfDetector, NothingInAMinuteOfNoise)
{
    const int minute = 60 * c_rate;
    struct Row { const char* name; Samples s; } const rows[] = {
        {"white noise", WhiteNoise(minute, 3000, 7)},
        {"speech-like noise", SpeechLikeNoise(minute, 3000, 8)},
        {"loud speech-like noise", SpeechLikeNoise(minute, 9000, 9)},
    };
    for (const Row& r : rows)
        for (bool special : {false, true}) EXPECT_EQ(Detect(r.s, special), "") << r.name << " special " << special;
}

TEST(DtmfDetector, LevelTwistAndDurationLimits)
{
    // Detect allows 8 dB of twist either way: 7212 * 10^(-7.5 / 20) is about 3041 and passes,
    // while 9 dB down is about 2559 and must be refused.
    struct Row { const char* name; Samples s; const char* keys; } const rows[] = {
        {"-10 dB tone for 40 ms", Framed(Key1(7212, 320)), "1"},
        {"a tone held for two seconds is one key", Framed(Key1(7212, 16000)), "1"},
        {"amplitude 721 is above the threshold", Framed(Key1(721, 320)), "1"},
        {"amplitude 405 is below it", Framed(Key1(405, 320)), ""},
        // The row tone's leakage into the column filter moves the measured ratio by about
        // half a decibel either way, so "inside" is taken half a decibel in.
        {"column 7.5 dB weaker", Framed(Tone(697, 1209, 7212, 7212 * std::pow(10, -7.5 / 20.0), 320)), "1"},
        {"column 9 dB weaker", Framed(Tone(697, 1209, 7212, 7212 * std::pow(10, -9 / 20.0), 320)), ""},
        {"column 7.5 dB stronger", Framed(Tone(697, 1209, 7212 * std::pow(10, -7.5 / 20.0), 7212, 320)), "1"},
        {"column 9 dB stronger", Framed(Tone(697, 1209, 7212 * std::pow(10, -9 / 20.0), 7212, 320)), ""},
        {"special pair on the standard grid", Framed(Tone(1721, 2301, 7212, 7212, 800)), ""},
    };
    for (const Row& r : rows) EXPECT_EQ(Detect(r.s, false), r.keys) << r.name;
    EXPECT_EQ(Detect(Framed(Tone(1721, 2301, 7212, 7212, 800)), true), "1");
    EXPECT_EQ(Detect(Framed(Key1(7212, 800)), true), "");
}

TEST(DtmfDetector, ThreeBlocksAlwaysFoundAndShortBurstsNever)
{
    // 306 samples hold two whole blocks wherever they start. Below about 145 samples no two
    // blocks in a row carry enough of the tone; 150 can (a 48-sample part plus a whole block).
    for (double amp : {908.0, 7212.0})
        for (int lead = 0; lead < CvDsp::DTMF_SAMPLES_PER_BLOCK; ++lead)
        {
            // Lead 1 puts the tone on samples 1 to 306, which fills blocks 102-203 and 204-305
            // completely.
            EXPECT_EQ(Detect(Framed(Key1(amp, 306), lead), false), "1") << amp << " lead " << lead;
            // Lead 0 fills one block and leaves 38 samples for the next; lead 32 splits the tone
            // 70 and 70 over two blocks.
            EXPECT_EQ(Detect(Framed(Key1(amp, 140), lead), false), "") << amp << " lead " << lead;
        }
}

TEST(DtmfDetector, GapsAndKeyChanges)
{
    Samples gap204 = Key1(7212, 400);
    Append(gap204, Silence(204));
    Append(gap204, Key1(7212, 400));
    EXPECT_EQ(Detect(Framed(gap204), false), "11");

    // Any tone-free gap of 204 samples holds two whole blocks, wherever it starts.
    for (int lead = 0; lead < CvDsp::DTMF_SAMPLES_PER_BLOCK; lead += 17)
        EXPECT_EQ(Detect(Framed(gap204, lead), false), "11") << "lead " << lead;

    // These pairs are keys 5 and 9 with no silence between them, so the change of key alone must
    // be enough to report the second.
    Samples fiveNine = Tone(770, 1336, 7212, 7212, 400);
    Append(fiveNine, Tone(852, 1477, 7212, 7212, 400));
    EXPECT_EQ(Detect(Framed(fiveNine), false), "59");
}

TEST(DtmfDetector, BlocksAreJudgedOnTheir102ndSample)
{
    // A tone fills the first blocks; the key appears exactly at the end of the second one.
    DtmfDetector det(c_std);
    const Samples tone = Key1(7212, 400);
    for (int i = 0; i < 101; ++i) det.AddSample(tone[static_cast<std::size_t>(i)]);
    EXPECT_EQ(det.State().current_sample, 101);
    EXPECT_EQ(det.State().lastHit, 0);
    det.AddSample(tone[101]);
    EXPECT_EQ(det.State().current_sample, 0);
    // One block sets lastHit but queues nothing; the key needs a second block that agrees.
    EXPECT_EQ(det.State().lastHit, '1');
    for (int i = 102; i < 203; ++i) det.AddSample(tone[static_cast<std::size_t>(i)]);
    EXPECT_EQ(det.PopDetected(), "");
    det.AddSample(tone[203]);
    // tone[203] is the 204th sample and closes the second block. Popping also empties the store,
    // hence the empty string next.
    EXPECT_EQ(det.PopDetected(), "1");
    EXPECT_EQ(det.PopDetected(), "");
}

TEST(DtmfReceiver, KeysBeyondTheStoreAreCountedAsLost)
{
    // One call with 130 keys: the callback sees the first 128.
    Samples many;
    for (int i = 0; i < 130; ++i)
    {
        // The two indices walk through twelve different keys, starting 1, 5, 9, *, and 306 samples
        // are three blocks of tone or silence.
        Append(many, Tone(c_stdRows[i % 4], c_stdCols[i % 3], 7212, 7212, 306));
        Append(many, Silence(306));
    }
    struct Sink { std::string keys; int calls = 0; } sink;
    CvDsp::dtmf_rx_state_t s;
    // Columns come first here, the reverse of Tone's argument order. dtmf_rx_init asserts on the
    // table, so it must be filled before that call.
    s.table = {{1209, 1336, 1477, 1633}, {697, 770, 852, 941}};
    CvDsp::dtmf_rx_init(&s, [](void* u, const char* k, int n) {
        auto* p = static_cast<Sink*>(u);
        p->keys.append(k, static_cast<std::size_t>(n));
        ++p->calls;
    }, &sink, 8000);
    CvDsp::dtmf_rx_configure(&s, 8, 8, -26);
    CvDsp::dtmf_rx(&s, many.data(), static_cast<int>(many.size()));
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.keys.size(), 128u);
    // The store is handed over once per call, so the last two keys find it full: 130 - 128 = 2.
    EXPECT_EQ(s.lostDigits, 2);
    EXPECT_EQ(sink.keys.substr(0, 4), "159*");
}

TEST(DtmfReceiver, RefusesATableThatIsNotFourByFour)
{
    CvDsp::dtmf_rx_state_t s;
    s.table = {{1209, 1336, 1477}, {697, 770, 852, 941}};
    EXPECT_ESS_ASSERT(CvDsp::dtmf_rx_init(&s, nullptr, nullptr, 8000), "s->table.IsValid()");
}
