// The encoder's analysis steps on signals whose answer is known: Burg's estimate of an AR
// process, NLSF conversion and quantisation, gain quantisation, voice activity, pitch, the
// high-pass cut-off, the long-term predictor and its loss scaling, and the quantiser's
// reconstruction against the decoder's.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "Silk/SilkA2Nlsf.h"
#include "Silk/SilkBurg.h"
#include "Silk/SilkDecoder.h"
#include "Silk/SilkEncFilters.h"
#include "Silk/SilkEncoder.h"
#include "Silk/SilkFindLpc.h"
#include "Silk/SilkGain.h"
#include "Silk/SilkGainQuant.h"
#include "Silk/SilkLtp.h"
#include "Silk/SilkNoiseShape.h"
#include "Silk/SilkNlsf.h"
#include "Silk/SilkNlsfEncode.h"
#include "Silk/SilkPitchAnalysis.h"
#include "Silk/SilkVad.h"
#include "SilkEncoderHarness.h"

namespace
{
    // x[n] = sum a[k] x[n-1-k] + white noise.
    std::vector<float> ArProcess(const std::vector<float>& a, int n, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<float> noise(0.0f, 100.0f);
        std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
        for (int i = 0; i < n; ++i)
        {
            float v = noise(gen);
            for (std::size_t k = 0; k < a.size() && static_cast<int>(k) < i; ++k)
                v += a[k] * x[static_cast<std::size_t>(i) - 1 - k];
            x[static_cast<std::size_t>(i)] = v;
        }
        return x;
    }
}

TEST(SilkEncoderAnalysis, BurgFindsTheArProcessAndAStableFilter)
{
    // Poles at radius 0.9 and 0.8: a[0] = 2 r1 cos, etc. for two resonances.
    const std::vector<float> a = {1.3f, -0.81f};
    const std::vector<float> x = ArProcess(a, 4 * 160, 3);
    float est[16];
    const float res = Silk::BurgModified(est, x.data(), 160, 4, 2.5e-5f, 2);
    EXPECT_NEAR(est[0], a[0], 0.05f);
    EXPECT_NEAR(est[1], a[1], 0.05f);
    const double energy = Silk::EnergyFlp(x.data(), static_cast<int>(x.size()));
    // The residual is the driving noise: prediction gain well above 1.
    EXPECT_GT(energy / res, 3.0);

    // A higher order on the same data stays stable; silence gives a flat filter.
    float high[16];
    Silk::BurgModified(high, x.data(), 160, 4, 2.5e-5f, 16);
    EXPECT_GT(Silk::LpcInversePredGainFlp(high, 16), 0.0f);
    std::vector<float> zeros(640, 0.0f);
    float flat[16];
    EXPECT_NEAR(Silk::BurgModified(flat, zeros.data(), 160, 4, 2.5e-5f, 16), 1e-9f, 1e-12f);
    for (float v : flat)
        EXPECT_EQ(v, 0.0f);
}

TEST(SilkEncoderAnalysis, NlsfConversionRoundTripsAndQuantisesWithinTheCodebook)
{
    struct Case
    {
        int order;
        unsigned seed;
    };
    for (const Case c : {Case{10, 1}, Case{16, 2}, Case{16, 3}})
    {
        SCOPED_TRACE(c.order);
        const std::vector<float> x = ArProcess({1.2f, -0.5f, 0.1f}, 4 * (80 + c.order), c.seed);
        float a[16];
        Silk::BurgModified(a, x.data(), 80 + c.order, 4, 2.5e-5f, c.order);
        Silk::BwExpanderFlp(a, c.order, 0.99f);
        float nlsf[16];
        Silk::A2NlsfFlp(nlsf, a, c.order);
        for (int i = 1; i < c.order; ++i)
            EXPECT_GT(nlsf[i], nlsf[i - 1]);
        // Back to coefficients through the decoder's conversion: the same filter.
        float back[16];
        Silk::Nlsf2AStableFlp(back, nlsf, c.order);
        for (int i = 0; i < c.order; ++i)
            EXPECT_NEAR(back[i], a[i], 0.01f) << i;

        // Quantised: decodes to the returned vector, which keeps the minimum spacings.
        float w[16];
        Silk::NlsfWeightsLaroia(w, nlsf, c.order);
        int idx[10];
        std::int32_t q[16];
        const Silk::NlsfCodebook& cb = Silk::NlsfCodebookFor(c.order, Silk::SigTypeUnvoiced);
        Silk::NlsfMsvqEncode(idx, q, cb, Silk::NlsfCodebookFlpFor(c.order, Silk::SigTypeUnvoiced), nlsf, w, 0.001f, 0.1f,
            nullptr, 16, c.order);
        std::int32_t dec[16];
        Silk::NlsfMsvqDecode(dec, cb, idx, c.order);
        for (int i = 0; i < c.order; ++i)
        {
            EXPECT_EQ(dec[i], q[i]);
            EXPECT_NEAR(q[i] / 32768.0f, nlsf[i], 0.03f) << i;
            EXPECT_GE(q[i] - (i ? q[i - 1] : 0), cb.NDeltaMin_Q15[i]);
        }
    }
}

TEST(SilkEncoderAnalysis, NlsfSearchIsTheSameThroughACopyOfTheCodebook)
{
    // The library keeps its own codebooks in a faster, element-major layout; a copy of one is
    // searched as it is laid out. Both searches must choose the same indices.
    struct Case
    {
        int order;
        int sigtype;
        int survivors;
        bool withPrevious;
    };
    const Case cases[] = {
        {10, Silk::SigTypeUnvoiced, 2, false},
        {10, Silk::SigTypeVoiced, 4, true},
        {16, Silk::SigTypeUnvoiced, 16, true},
        {16, Silk::SigTypeVoiced, 16, false},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.order * 100 + c.survivors);
        const Silk::NlsfCodebook& cb = Silk::NlsfCodebookFor(c.order, c.sigtype);
        const Silk::NlsfCodebookFlp& own = Silk::NlsfCodebookFlpFor(c.order, c.sigtype);
        const Silk::NlsfCodebookFlp copy = own;
        for (int trial = 0; trial < 20; ++trial)
        {
            // A random increasing vector in (0, 1), and a previous frame's vector near it.
            float nlsf[16];
            std::int32_t prev[16];
            std::uniform_real_distribution<float> gap(0.2f, 1.0f);
            float sum = 0.0f;
            for (int i = 0; i < c.order; ++i)
                sum += nlsf[i] = gap(rng);
            sum += gap(rng);
            float acc = 0.0f;
            for (int i = 0; i < c.order; ++i)
            {
                acc += nlsf[i];
                nlsf[i] = acc / sum;
                prev[i] = static_cast<std::int32_t>(nlsf[i] * 32768.0f) + static_cast<int>(rng() % 200) - 100;
            }
            float w[16];
            Silk::NlsfWeightsLaroia(w, nlsf, c.order);
            int idxOwn[10], idxCopy[10];
            std::int32_t qOwn[16], qCopy[16];
            const std::int32_t* previous = c.withPrevious ? prev : nullptr;
            Silk::NlsfMsvqEncode(idxOwn, qOwn, cb, own, nlsf, w, 0.002f, 0.1f, previous, c.survivors, c.order);
            Silk::NlsfMsvqEncode(idxCopy, qCopy, cb, copy, nlsf, w, 0.002f, 0.1f, previous, c.survivors, c.order);
            EXPECT_EQ(std::vector<int>(idxOwn, idxOwn + own.nStages), std::vector<int>(idxCopy, idxCopy + own.nStages));
            EXPECT_EQ(std::vector<std::int32_t>(qOwn, qOwn + c.order), std::vector<std::int32_t>(qCopy, qCopy + c.order));
        }
    }
}

TEST(SilkEncoderAnalysis, GainIndicesDropAtMostFourAndDequantiseAsTheDecoderDoes)
{
    struct Case
    {
        std::int32_t gains_Q16[4];
        int prev;
        int conditional;
    };
    const Case cases[] = {
        {{1 << 26, 1 << 16, 1 << 16, 1 << 16}, 10, 0},  // loud, then a deep drop
        {{1 << 17, 1 << 17, 1 << 25, 1 << 25}, 40, 1},  // a rise within a frame
        {{1 << 20, 1 << 20, 1 << 20, 1 << 20}, 20, 1},
        {{1, 1, 1, 1}, 0, 0},                             // below the lowest level
        {{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, 63, 1},
    };
    for (const Case& c : cases)
    {
        std::int32_t g[4];
        std::copy(c.gains_Q16, c.gains_Q16 + 4, g);
        int idx[4];
        int prev = c.prev;
        Silk::GainsQuant(idx, g, prev, c.conditional);
        int prevDec = c.prev;
        std::int32_t dec[4];
        Silk::GainsDequant(dec, idx, prevDec, c.conditional);
        EXPECT_EQ(prevDec, prev);
        for (int k = 0; k < 4; ++k)
        {
            EXPECT_EQ(dec[k], g[k]) << k;
            if (k > 0 || c.conditional)
            {
                EXPECT_GE(idx[k], 0) << "a step below -4 cannot be coded";
            }
        }
        EXPECT_GE(prev, 0);
        EXPECT_LE(prev, 63);
    }
}

TEST(SilkEncoderAnalysis, VadIsZeroOnSilenceAndHighOnSpeech)
{
    struct Case
    {
        const char* what;
        std::vector<std::int16_t> signal;
        int minQ8;
        int maxQ8;
    };
    const Case cases[] = {
        // Silence keeps the activity's floor (a sigmoid of zero SNR, halved): far below the
        // 0.1 at which frames count as inactive.
        {"silence", std::vector<std::int16_t>(16000, 0), 0, 3},
        {"speech-like", SilkEncTest::SpeechLike(16000, 1.0), 150, 255},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Silk::VadState vad;
        Silk::VadInit(vad);
        int sa = 0, maxSa = 0;
        std::int32_t q[4], tilt = 0;
        for (int f = 0; f < 10; ++f) // the first syllable
        {
            Silk::VadGetSaQ8(vad, sa, q, tilt, &c.signal[static_cast<std::size_t>(f * 320)], 320);
            maxSa = std::max(maxSa, sa);
        }
        EXPECT_GE(maxSa, c.minQ8);
        EXPECT_LE(maxSa, c.maxQ8);
    }
}

TEST(SilkEncoderAnalysis, PitchOfToneAndPulseTrain)
{
    struct Case
    {
        const char* what;
        int fs;
        double f0;
        bool pulses;
    };
    const Case cases[] = {{"200 Hz tone", 16, 200.0, false}, {"160 Hz pulses", 16, 160.0, true},
        {"100 Hz pulses", 8, 100.0, true}, {"125 Hz pulses", 24, 125.0, true}, {"150 Hz pulses", 12, 150.0, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto s = std::make_unique<Silk::EncoderState>();
        Silk::EncoderInit(*s);
        ASSERT_EQ(Silk::EncoderControlApply(*s, c.fs * 1000, c.fs, 20, 30000, 0, 0, 0, 2), 0);
        s->speech_activity = 1.0f;
        const int n = 2 * s->frame_length + s->la_pitch;
        std::vector<float> x(static_cast<std::size_t>(n));
        const double period = c.fs * 1000.0 / c.f0;
        for (int i = 0; i < n; ++i)
        {
            if (c.pulses)
                x[static_cast<std::size_t>(i)] = std::fmod(i, period) < 1.0 ? 8000.0f : 0.0f;
            else
                x[static_cast<std::size_t>(i)] = static_cast<float>(8000.0 * std::sin(2.0 * std::numbers::pi * i / period));
        }
        Silk::EncoderControl ctrl;
        std::vector<float> res(static_cast<std::size_t>(n));
        Silk::FindPitchLags(*s, ctrl, res.data(), x.data());
        ASSERT_EQ(ctrl.sigtype, Silk::SigTypeVoiced);
        for (int k = 0; k < 4; ++k)
        {
            // The lag or a small multiple of it.
            const double ratio = ctrl.pitchL[k] / period;
            EXPECT_NEAR(ratio, std::round(ratio), 0.06) << "lag " << ctrl.pitchL[k] << " period " << period;
            EXPECT_GE(std::round(ratio), 1.0);
        }
    }

    // Noise is not voiced.
    auto s = std::make_unique<Silk::EncoderState>();
    Silk::EncoderInit(*s);
    ASSERT_EQ(Silk::EncoderControlApply(*s, 16000, 16, 20, 30000, 0, 0, 0, 2), 0);
    std::mt19937 gen(5);
    std::normal_distribution<float> noise(0.0f, 1000.0f);
    std::vector<float> x(2 * 320 + 32), res(x.size());
    for (float& v : x)
        v = noise(gen);
    Silk::EncoderControl ctrl;
    Silk::FindPitchLags(*s, ctrl, res.data(), x.data());
    EXPECT_EQ(ctrl.sigtype, Silk::SigTypeUnvoiced);
}

TEST(SilkEncoderAnalysis, TonesAboveThePitchBandAreNotVoiced)
{
    // The coarse pitch stages look at the signal below 2 kHz only; a loud tone above it must
    // not reach them through the decimators and pass as a pitch.
    struct Case
    {
        int fs;
        double hz;
        int complexity;
    };
    const Case cases[] = {{8, 2500.0, 0}, {8, 3000.0, 2}, {16, 3000.0, 0}, {16, 2600.0, 2}, {16, 6000.0, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.fs << " kHz, complexity " << c.complexity);
        auto s = std::make_unique<Silk::EncoderState>();
        Silk::EncoderInit(*s);
        ASSERT_EQ(Silk::EncoderControlApply(*s, c.fs * 1000, c.fs, 20, 30000, 0, 0, 0, c.complexity), 0);
        s->speech_activity = 1.0f;
        const int n = 2 * s->frame_length + s->la_pitch;
        std::vector<float> x(static_cast<std::size_t>(n)), res(x.size());
        for (int i = 0; i < n; ++i)
            x[static_cast<std::size_t>(i)] = static_cast<float>(10000.0 * std::sin(2.0 * std::numbers::pi * c.hz * i / (c.fs * 1000.0)));
        Silk::EncoderControl ctrl;
        Silk::FindPitchLags(*s, ctrl, res.data(), x.data());
        EXPECT_EQ(ctrl.sigtype, Silk::SigTypeUnvoiced);
    }
}

TEST(SilkEncoderAnalysis, WarpedCoefficientLimitChirpsBothSetsAlike)
{
    // Two shaping sets of a sharply resonant spectrum, the second one wider, as the analysis
    // makes them. After limiting, each must be the monic form of its own input chirped by one
    // common factor: a set that comes out at another scale shapes the noise wrongly.
    constexpr int order = 16;
    constexpr float lambda = 0.25f;
    std::vector<double> poly{1.0};
    for (int k = 0; k < order / 2; ++k)
    {
        const double r = 0.995, th = 0.35 + 0.05 * k;
        const double sec[3] = {1.0, -2.0 * r * std::cos(th), r * r};
        std::vector<double> next(poly.size() + 2, 0.0);
        for (std::size_t i = 0; i < poly.size(); ++i)
            for (int j = 0; j < 3; ++j)
                next[i + static_cast<std::size_t>(j)] += poly[i] * sec[j];
        poly = next;
    }
    float orig[2][order];
    for (int i = 0; i < order; ++i)
    {
        orig[0][i] = static_cast<float>(-poly[static_cast<std::size_t>(i) + 1] * std::pow(0.98, i + 1));
        orig[1][i] = static_cast<float>(-poly[static_cast<std::size_t>(i) + 1] * std::pow(0.9, i + 1));
    }
    float out[2][order];
    std::copy(orig[0], orig[0] + order, out[0]);
    std::copy(orig[1], orig[1] + order, out[1]);
    Silk::LimitWarpedCoefs(out[0], out[1], lambda, 3.999f, order);

    double chirp[2];
    for (int set = 0; set < 2; ++set)
    {
        SCOPED_TRACE(set);
        for (float v : out[set])
            EXPECT_LE(std::fabs(v), 3.999f + 1e-4f);
        // Back from the monic form: the scale follows from the first coefficient.
        const double m0 = out[set][0];
        const double d0 = m0 / ((1.0 - lambda * lambda) - lambda * m0);
        const double g = (1.0 - lambda * lambda) / (1.0 + lambda * d0);
        double d[order], c[order];
        for (int i = 0; i < order; ++i)
            d[i] = out[set][i] / g;
        for (int i = 0; i < order; ++i)
            c[i] = d[i] + (i + 1 < order ? lambda * d[i + 1] : 0.0);
        chirp[set] = c[0] / orig[set][0];
        ASSERT_LT(chirp[set], 0.99) << "the limit must have been needed";
        for (int i = 1; i < order; ++i)
            EXPECT_NEAR(c[i], orig[set][i] * std::pow(chirp[set], i + 1), 1e-3 * (1.0 + std::fabs(c[i]))) << i;
    }
    EXPECT_NEAR(chirp[0], chirp[1], 1e-4);
}

TEST(SilkEncoderAnalysis, HighPassCutoffMovesOnlyAfterVoicedFrames)
{
    auto s = std::make_unique<Silk::EncoderState>();
    Silk::EncoderInit(*s);
    ASSERT_EQ(Silk::EncoderControlApply(*s, 16000, 16, 20, 30000, 0, 0, 0, 2), 0);
    s->speech_activity = 1.0f;
    s->input_quality_bands_Q15[0] = 16384;
    std::vector<std::int16_t> in(320, 0), out(320);
    const float start = s->variable_HP_smth1;
    s->prev_sigtype = Silk::SigTypeUnvoiced;
    Silk::HpVariableCutoff(*s, out.data(), in.data(), 320);
    EXPECT_EQ(s->variable_HP_smth1, start);
    s->prev_sigtype = Silk::SigTypeVoiced;
    s->prevLag = 80; // 200 Hz
    Silk::HpVariableCutoff(*s, out.data(), in.data(), 320);
    EXPECT_GT(s->variable_HP_smth1, start);
    const float cut = Silk::HpCutoffHz(*s);
    EXPECT_GE(cut, 80.0f);
    EXPECT_LE(cut, 150.0f);
}

TEST(SilkEncoderAnalysis, LtpScaleFollowsLossAndOnlyTheFirstFrame)
{
    struct Case
    {
        float codingGain;
        int loss;
        int packetMs;
        int framesBefore;
        int expected;
    };
    const Case cases[] = {
        {30.0f, 0, 20, 0, 2},   // g near 1 beats 0.95
        {12.0f, 0, 20, 0, 0},   // g = 0.5 is below 0.95 and 0.8
        {12.0f, 3, 20, 0, 2},   // thresholds fall with the loss: 0.4
        {30.0f, 0, 40, 1, 0},   // a later frame of the packet keeps 0
        {30.0f, 20, 20, 0, 2},
    };
    for (const Case& c : cases)
    {
        auto s = std::make_unique<Silk::EncoderState>();
        Silk::EncoderInit(*s);
        s->PacketLoss_perc = c.loss;
        s->PacketSize_ms = c.packetMs;
        s->nFramesInPayloadBuf = c.framesBefore;
        s->sPred.prevLTPredCodGain = c.codingGain;
        Silk::EncoderControl ctrl;
        ctrl.LTPredCodGain = c.codingGain;
        Silk::LtpScaleCtrl(*s, ctrl);
        EXPECT_EQ(ctrl.LTP_scaleIndex, c.expected) << c.codingGain << " dB loss " << c.loss;
    }
}

TEST(SilkEncoderAnalysis, QuantiserReconstructionIsTheDecodersOutput)
{
    // Encode a voiced-rich signal frame by frame and decode each packet with the frame
    // decoder: the quantiser's own reconstruction must equal the decoder's synthesis.
    const std::vector<std::int16_t> in = SilkEncTest::SpeechLike(16000, 1.0, 11);
    for (int complexity : {0, 1, 2}) // sample by sample; delayed decision with 2 and 4 paths
    {
        SCOPED_TRACE(complexity);
        auto enc = std::make_unique<Silk::EncoderState>();
        Silk::EncoderInit(*enc);
        auto dec = std::make_unique<Silk::DecoderState>();
        Silk::DecoderInit(*dec);
        int compared = 0;
        int otherSeeds = 0;
        for (std::size_t pos = 0; pos + 320 <= in.size(); pos += 320)
        {
            ASSERT_EQ(Silk::EncoderControlApply(*enc, 16000, 16, 20, 20000, 0, 0, 0, complexity), 0);
            std::copy(&in[pos], &in[pos] + 320, enc->inputBuf);
            std::uint8_t out[1250];
            std::int16_t n = sizeof(out);
            ASSERT_EQ(Silk::EncodeFrame(*enc, out, &n), 0);
            enc->controlled_since_last_payload = 0;
            ASSERT_GT(n, 0);
            // One path: the frame's own seed; several: the winning path's, often another.
            if (complexity == 0)
            {
                EXPECT_EQ(enc->lastCtrl.Seed, compared & 3);
            }
            else
                otherSeeds += enc->lastCtrl.Seed != (compared & 3);
            std::int16_t pcm[Silk::MaxFrameLength];
            std::int16_t len = 0;
            std::int32_t used = 0;
            dec->nFramesDecoded = 0;
            ASSERT_EQ(Silk::DecodeFrame(*dec, pcm, &len, out, n, 0, &used), 0);
            // The decoder keeps its synthesis before the output filter in its buffer.
            for (int i = 0; i < 320; ++i)
                ASSERT_EQ(dec->outBuf[320 + i], enc->sNSQ.xq[i]) << "frame at " << pos << " sample " << i;
            ++compared;
        }
        EXPECT_EQ(compared, 50);
        if (complexity > 0)
        {
            EXPECT_GT(otherSeeds, 0);
        }
    }
}
