// The SILK resampler: output counts per rate pair, the converter each ratio picks, a 1 kHz tone
// kept at its level without images or aliases, block-wise use equal to one call, and the
// failures for bad rates and an unset state.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <numbers>
#include <vector>

#include "Silk/SilkPitchResamplers.h"
#include "Silk/SilkResampler.h"
#include "Silk/SilkResamplerFilters.h"

namespace
{
    using namespace Silk;

    // Marks output samples that nobody wrote. The test tones peak at 12000 or less, so a resampled
    // value does not come near it.
    constexpr std::int16_t Unwritten = -32768;

    // The amplitude must stay below 32768, or the conversion to 16 bits no longer holds the value.
    // The product is already a double when it is divided by rate, so the phase keeps its fraction.
    std::vector<std::int16_t> Tone(int rate, int count, double hz = 1000.0, double amplitude = 10000.0)
    {
        std::vector<std::int16_t> v(count);
        for (int i = 0; i < count; ++i)
            v[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
        return v;
    }

    // Least-squares fit of a tone at hz (plus DC): its amplitude and what is left (dB below it).
    struct ToneFit
    {
        double amplitude;
        double residualDb;
    };

    // Solves the two normal equations for a * sin + b * cos, so the delay of a filter changes a
    // and b but not the amplitude: 6000 and 8000 still give 10000. The DC part is the plain mean,
    // which fits best when the window holds whole cycles of hz.
    ToneFit FitTone(const std::int16_t* x, int count, int rate, double hz = 1000.0)
    {
        double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, sum = 0;
        for (int i = 0; i < count; ++i)
        {
            const double w = 2 * std::numbers::pi * hz * i / rate;
            const double s = std::sin(w), c = std::cos(w);
            ss += s * s; cc += c * c; sc += s * c; xs += x[i] * s; xc += x[i] * c; sum += x[i];
        }
        const double det = ss * cc - sc * sc;
        const double a = (xs * cc - xc * sc) / det;
        const double b = (xc * ss - xs * sc) / det;
        const double dc = sum / count;
        double toneEnergy = 0, residual = 0;
        for (int i = 0; i < count; ++i)
        {
            const double w = 2 * std::numbers::pi * hz * i / rate;
            const double fit = a * std::sin(w) + b * std::cos(w) + dc;
            toneEnergy += (fit - dc) * (fit - dc);
            // An offset counts as an error too, so its square is added for each sample although
            // the fit already contains it.
            residual += (x[i] - fit) * (x[i] - fit) + dc * dc;
        }
        // The tiny term keeps the logarithm finite when nothing is left over, which then reads as
        // -300 dB. A result of -40 dB means the residual holds 1/10000 of the tone's energy.
        return {std::hypot(a, b), 10 * std::log10(residual / toneEnergy + 1e-30)};
    }

    // Runs blocks (10 ms, or whole cycles of the two rates when 10 ms is not whole) through a
    // fresh resampler; checks every block writes exactly its share.
    std::vector<std::int16_t> RunBlocks(int in, int out, const std::vector<std::int16_t>& x)
    {
        ResamplerState s;
        EXPECT_EQ(ResamplerInit(s, in, out), 0);
        // 44100 is on the 100 Hz grid and gives 441 samples. 11025 is not: its gcd with 16000 is
        // 25, so a block is 441 samples in and 441 * 16000 / 11025 = 640 out. When in is on the
        // grid, out must be as well, or the output share would be cut to a whole number.
        const int inBlock = in % 100 == 0 ? in / 100 : in / std::gcd(in, out);
        const int outBlock = static_cast<int>(static_cast<long long>(inBlock) * out / in);
        std::vector<std::int16_t> y;
        // One state serves all blocks in order, so filter history carries over. A tail shorter
        // than a block is dropped.
        for (std::size_t pos = 0; pos + inBlock <= x.size(); pos += inBlock)
        {
            // The 16 extra samples are a guard area: the block must fill its share and leave these
            // untouched.
            std::vector<std::int16_t> block(outBlock + 16, Unwritten);
            EXPECT_EQ(Resample(s, block.data(), &x[pos], inBlock), 0);
            for (int i = 0; i < outBlock; ++i)
                EXPECT_NE(block[i], Unwritten) << in << " -> " << out << " sample " << i << " not written";
            for (std::size_t i = outBlock; i < block.size(); ++i)
                EXPECT_EQ(block[i], Unwritten) << in << " -> " << out << " wrote past " << outBlock;
            y.insert(y.end(), block.begin(), block.begin() + outBlock);
        }
        return y;
    }

    const int CodecRates[] = {8000, 12000, 16000, 24000, 32000, 44100, 48000};

    TEST(SilkResampler, EveryCodecRatePairWritesItsShareAndKeepsA1kHzTone)
    {
        for (int in : CodecRates)
        {
            for (int out : CodecRates)
            {
                SCOPED_TRACE(testing::Message() << in << " -> " << out);
                const std::vector<std::int16_t> x = Tone(in, in / 2);  // 500 ms
                const std::vector<std::int16_t> y = RunBlocks(in, out, x);
                ASSERT_EQ(y.size(), static_cast<std::size_t>(out / 2));
                // The first 100 ms let the filters settle.
                const ToneFit fit = FitTone(&y[out / 10], static_cast<int>(y.size()) - out / 10, out);
                // Half a decibel allows an amplitude between about 9441 and 10593.
                EXPECT_NEAR(20 * std::log10(fit.amplitude / 10000.0), 0.0, 0.5);
                EXPECT_LT(fit.residualDb, -40.0);
            }
        }
    }

    TEST(SilkResampler, RatesOutsideTheCodecsUseOuterStagesOrWholeCycles)
    {
        // Up-by-4 repeats each sample of an up-by-2, so its images sit higher than the codec's.
        const struct { int in, out; double maxResidualDb; } pairs[] = {
            {11025, 16000, -40}, {22050, 8000, -40}, {96000, 16000, -40}, {192000, 48000, -40},
            {16000, 96000, -40}, {48000, 44100, -40}, {8000, 192000, -30}, {88200, 176400, -30},
        };
        // The residual limit comes from the row, while the allowed level error is the same for
        // each pair.
        for (const auto& p : pairs)
        {
            SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out);
            // One second: a whole number of cycles for every pair here.
            const std::vector<std::int16_t> y = RunBlocks(p.in, p.out, Tone(p.in, p.in));
            ASSERT_EQ(y.size(), static_cast<std::size_t>(p.out));
            const ToneFit fit = FitTone(&y[p.out / 10], static_cast<int>(y.size()) - p.out / 10, p.out);
            EXPECT_NEAR(20 * std::log10(fit.amplitude / 10000.0), 0.0, 0.5);
            EXPECT_LT(fit.residualDb, p.maxResidualDb);
        }
    }

    TEST(SilkResampler, RatioPicksTheConverterAndBatch)
    {
        // batch counts input samples: 10 ms on the 100 Hz grid (48000 / 100 = 480), otherwise one
        // whole cycle (11025 / 25 = 441). fracs is the number of FIR phases and is 0 for the kinds
        // that do not use the down FIR. input2x is 1 for a factor-two stage in front, whether it
        // halves (48000 to 8000) or doubles (16000 to 24000).
        const struct Row { const char* what; int in, out; ResamplerKind kind; int batch, fracs, input2x; } rows[] = {
            {"half rate uses the one-phase FIR", 16000, 8000, ResamplerKind::DownFir, 160, 1, 0},
            {"double rate uses the HQ up-by-2 alone", 8000, 16000, ResamplerKind::Up2Hq, 80, 0, 0},
            {"3:4 uses the three-phase FIR", 32000, 24000, ResamplerKind::DownFir, 320, 3, 0},
            {"1:6 halves first", 48000, 8000, ResamplerKind::DownFir, 480, 1, 1},
            {"160:441 uses ARMA4 and the interpolator, 441-sample batches", 44100, 16000, ResamplerKind::IirFir, 441, 0, 0},
            {"another up ratio doubles first", 16000, 24000, ResamplerKind::IirFir, 160, 0, 1},
            {"a rate off the 100 Hz grid batches whole cycles", 11025, 16000, ResamplerKind::IirFir, 441, 0, 1},
            {"equal rates copy", 16000, 16000, ResamplerKind::Copy, 160, 0, 0},
        };
        for (const Row& r : rows)
        {
            ResamplerState s;
            ASSERT_EQ(ResamplerInit(s, r.in, r.out), 0) << r.what;
            EXPECT_EQ(s.kind, r.kind) << r.what;
            EXPECT_EQ(s.batchSize, r.batch) << r.what;
            EXPECT_EQ(s.firFracs, r.fracs) << r.what;
            EXPECT_EQ(s.input2x, r.input2x) << r.what;
        }
    }

    TEST(SilkResampler, OneLongCallEqualsTenMillisecondBlocks)
    {
        const struct { int in, out; } pairs[] = {{12000, 44100}, {16000, 24000}, {48000, 16000}, {44100, 8000},
                                                 {32000, 12000}, {96000, 8000}};
        for (const auto& p : pairs)
        {
            SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out);
            // 200 ms is twenty 10 ms blocks for each pair, so RunBlocks drops no tail and both
            // outputs have p.out / 5 samples.
            const std::vector<std::int16_t> x = Tone(p.in, p.in / 5, 1700.0, 12000.0);
            const std::vector<std::int16_t> blocks = RunBlocks(p.in, p.out, x);
            ResamplerState s;
            ASSERT_EQ(ResamplerInit(s, p.in, p.out), 0);
            std::vector<std::int16_t> whole(p.out / 5);
            ASSERT_EQ(Resample(s, whole.data(), x.data(), static_cast<std::int32_t>(x.size())), 0);
            // The samples must be identical, not just close: a difference means that state is lost
            // or altered where one block meets the next.
            EXPECT_EQ(whole, blocks);
        }
    }

    TEST(SilkResampler, BadRatesAndAnUnsetStateFail)
    {
        ResamplerState s;
        // 7999 and 192001 lie one step outside the accepted limits; 8000 and 192000 themselves are
        // converted in the tests above. Only the first entry names std::pair, and the others take
        // its type.
        for (const auto& [in, out] : {std::pair{7999, 16000}, {16000, 192001}, {0, 8000}, {-16000, 8000}})
        {
            EXPECT_EQ(ResamplerInit(s, in, out), -1) << in << " -> " << out;
            std::int16_t x[160] = {}, y[160];
            std::fill(std::begin(y), std::end(y), Unwritten);
            // The state is declared without a value and then reused, so a failed ResamplerInit
            // must itself leave it in a form that Resample refuses. The refusal also has to come
            // before any output is written.
            EXPECT_EQ(Resample(s, y, x, 160), -1);
            EXPECT_EQ(y[0], Unwritten);
        }
        // The braces zero the fields that have no initialiser of their own. Such a state has not
        // been through ResamplerInit and must not pass for a usable one.
        ResamplerState never{};
        std::int16_t x[160] = {}, y[160];
        std::fill(std::begin(y), std::end(y), Unwritten);
        EXPECT_EQ(Resample(never, y, x, 160), -1);
        EXPECT_EQ(y[0], Unwritten);
    }

    TEST(SilkResampler, HalfBandDownSamplersStopWhatWouldFoldOver)
    {
        // At 16 kHz in: 1 kHz passes; 7 kHz (down-by-2) or 3.5 kHz (down-by-4) would fold
        // into the output band and must not come through.
        const struct Row { const char* what; void (*fn)(std::int32_t*, std::int16_t*, const std::int16_t*, std::int32_t); int factor; double stopHz; } rows[] = {
            {"down-by-2", &ResamplerDown2, 2, 7000.0},
            {"down-by-4", &ResamplerDown4, 4, 3500.0},
        };
        for (const Row& r : rows)
        {
            SCOPED_TRACE(r.what);
            const int outRate = 16000 / r.factor;
            // The first tone must pass: 1000 Hz for factor 2 and 500 Hz for factor 4. The second
            // must be stopped.
            for (const double hz : {1000.0 / r.factor * 2, r.stopHz})
            {
                const std::vector<std::int16_t> x = Tone(16000, 16000, hz);
                std::vector<std::int16_t> y(x.size() / r.factor);
                // Zeroed for each tone and then kept across the 160-sample calls, so the blocks
                // join without a break.
                std::int32_t S[2] = {};
                for (std::size_t pos = 0; pos < x.size(); pos += 160)
                    r.fn(S, &y[pos / r.factor], &x[pos], 160);
                // The frequency at which the tone appears after decimation: 7000 Hz at an output
                // rate of 8000 becomes 1000, and 3500 Hz at 4000 becomes 500. A tone below half
                // the output rate keeps its own frequency. Fitting there measures the alias
                // itself.
                const double folded = std::fabs(hz - outRate * std::round(hz / outRate));
                const ToneFit fit = FitTone(&y[outRate / 10], static_cast<int>(y.size()) - outRate / 10, outRate, folded);
                const double levelDb = 20 * std::log10(fit.amplitude / 10000.0);
                if (hz < outRate / 2.0)
                    EXPECT_NEAR(levelDb, 0.0, 0.5) << hz << " Hz";
                else
                    EXPECT_LT(levelDb, -40.0) << hz << " Hz";
            }
        }
    }

    TEST(SilkResampler, PitchConvertersTo8kHzKeepA1kHzTone)
    {
        const struct { const char* what; int in; void (*fn)(std::int32_t*, std::int16_t*, const std::int16_t*, std::int32_t); int stateLen; } rows[] = {
            {"12 -> 8 kHz", 12000, &ResamplerDown2_3, 6},
            {"24 -> 8 kHz", 24000, &ResamplerDown3, 8},
        };
        for (const auto& r : rows)
        {
            SCOPED_TRACE(r.what);
            // Eight words cover the longer of the two states in the table. A new row with a larger
            // stateLen needs a larger array.
            std::int32_t S[8] = {};
            const std::vector<std::int16_t> x = Tone(r.in, r.in / 2);
            std::vector<std::int16_t> y;
            // 20 ms frames, as the pitch analysis feeds them.
            const int frame = r.in / 50;
            for (std::size_t pos = 0; pos + frame <= x.size(); pos += frame)
            {
                std::vector<std::int16_t> o(160 + 8, Unwritten);
                r.fn(S, o.data(), &x[pos], frame);
                // The last sample of the frame must be written and the first one after it must
                // not, which pins the output count to 160.
                EXPECT_NE(o[159], Unwritten);
                EXPECT_EQ(o[160], Unwritten);
                y.insert(y.end(), o.begin(), o.begin() + 160);
            }
            // 800 samples are the first 100 ms at 8 kHz, left out while the filters settle.
            const ToneFit fit = FitTone(&y[800], static_cast<int>(y.size()) - 800, 8000);
            EXPECT_NEAR(20 * std::log10(fit.amplitude / 10000.0), 0.0, 0.5);
            EXPECT_LT(fit.residualDb, -40.0);
        }
    }
}
