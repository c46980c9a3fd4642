// Talk state (who is talking, from the canceller output against residual echo and noise),
// coherence with the echo, and the postfilter gain rule with comfort noise, equaliser and AGC.

#include <algorithm>
#include <cmath>

#include "SBACP/SbacpEngine.h"
#include "SBACP/TxChain.h"

namespace SBACP
{
    using namespace TxConst;

    namespace
    {
        inline float Power(const Complex& c) { return c.re * c.re + c.im * c.im; }

        // The signed 16-bit linear congruential generator of the comfort noise.
        inline float NextNoise(std::int16_t& state)
        {
            // Unsigned arithmetic wraps modulo 65536 without signed overflow: the reset state
            // 12345 gives 386673212, whose low 16 bits are 10812.
            state = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(state)) * 31321u + 15467u));
            return static_cast<float>(state);
        }
    }

    void TalkStateDetector::Construct()
    {
        aCohFast = SmoothingCoef(0.25f);
        aCohSlow = SmoothingCoef(0.125f);
        // Factors per block for a power ratio: up 0.8 dB, down 0.1 dB. sadThr thus climbs from 1
        // to 100 in 25 raising blocks and needs 200 lowering ones to come back.
        thrRise = std::pow(10.0f, 0.08f);
        thrFall = std::pow(10.0f, -0.01f);
        Reset();
    }

    void TalkStateDetector::Reset()
    {
        spkNoiseRatio = resEchoNoiseRatio = outEchoNoiseRatio = signalDetectRatio = 0;
        std::fill(std::begin(residualPartMean), std::end(residualPartMean), 0.0f);
        sadThr = 1;
        thrHold = 0;
        doubleTalkHangover = 0;
        std::fill(std::begin(pyy), std::end(pyy), 0.0f);
        std::fill(std::begin(pgg), std::end(pgg), 0.0f);
        std::fill(std::begin(cross), std::end(cross), Complex{0, 0});
    }

    void PostfilterState::Construct(const float* eqGains)
    {
        for (int k = 0; k < c_NumSubbands; ++k)
        {
            // The half-width of the smoothing window grows by one per ten bands: 0 below band 20,
            // 1 for 20..29, 2 for 30..39, up to 13 from band 140.
            const int o = k < 20 ? 0 : std::min((k - 10) / 10, 13);
            halfWidth[k] = o;
            // Counts the bands really inside the window, since its top is cut at the last subband;
            // band 20 gets 19..21, width 3.
            const int width = std::min(k + o, c_NumSubbands - 1) - (k - o) + 1;
            invWidth[k] = k < 20 ? 1.0f : 1.0f / static_cast<float>(width);
            if (k >= 2)
            {
                // The weight falls as k rises, from about 1.51 at band 2 to 0.44 at band 80.
                const float w = 1.0f / (1.6238f * (1.0f - std::cos(static_cast<float>(k) * 3.1415927f / 160.0f)) +
                                        0.65918165f);
                weight[k] = w;
                // The equaliser gain is squared because the weight multiplies powers.
                weightEq[k] = w * eqGains[k] * eqGains[k];
            }
        }
        timeSmooth = SmoothingCoef(2.0f / 7.0f);
        Reset();
    }

    void PostfilterState::Reset()
    {
        std::fill(std::begin(cleanPower), std::end(cleanPower), 0.0f);
        std::fill(std::begin(interferenceInv), std::end(interferenceInv), 0.0f);
        std::fill(std::begin(smoothClean), std::end(smoothClean), 0.0f);
        noisePower = 0;
        noiseState = 12345;
        cleanTotal = cleanLow = noiseWeighted = 0;
    }

    namespace TxBlocks
    {
        // Compares the canceller output, part by part, with noise plus residual echo, turns the
        // ratios into detections and ends with talkState. It also fills cleanPower and
        // interferenceInv, which Postfilter reads, so it must run before the gain loop.
        void TalkState(SbacpEngine& e, SubbandSpectrum& out, const SubbandSpectrum& ref, Byte farEndActive)
        {
            TxProcessor& tx = e.tx;
            TalkStateDetector& ts = tx.chain.talk;
            PostfilterState& pf = tx.chain.post;
            const EchoCanceller& ec = tx.chain.ec;
            const int nb = tx.numBands;
            const float* micNoise = tx.chain.bandStats.microphone.P;
            const float* w = tx.enable[TX_EQ_ENABLE] ? pf.weightEq : pf.weight;

            std::fill(std::begin(pf.cleanPower), std::end(pf.cleanPower), 0.0f);
            float spkRatio = 0, resRatio = 0, outRatio = 0, sdRatio = 0;
            float cleanTotal = 0, cleanLow = 0, noiseW = 0;
            int nonEmpty = 0;
            for (int p = 0; p < c_NumParts; ++p)
            {
                const int hi = PartHigh(p, nb);
                float snr = 0, clean = 0, residual = 0;
                for (int k = c_PartLow[p]; k < hi; ++k)
                {
                    const float N = micNoise[k] + ec.residualEcho[k];
                    const float inv = 1.0f / (N + c_Minus100Db);
                    pf.interferenceInv[k] = inv;
                    const float yp = Power(out.bin[k]);
                    snr += yp * inv;
                    // Spectral subtraction; a band below its interference estimate counts as 0,
                    // not as negative power.
                    const float c = std::max(0.0f, yp - N);
                    pf.cleanPower[k] = c;
                    clean += w[k] * c;
                    noiseW += w[k] * micNoise[k];
                    residual += ec.residualEcho[k];
                }
                const float rs = ec.spkPartEnergy[p] / std::max(ec.spkPartNoise[p], 14252.262f);
                spkRatio += rs;
                // An empty part has no output bands to average, so it stays out of nonEmpty and of
                // the output ratios.
                if (c_PartLow[p] >= hi) continue;
                sdRatio += snr * c_PartNorm[p];
                const float R = residual * c_PartNorm[p];
                ts.residualPartMean[p] = R;
                float c = (R + ec.outPartNoise[p]) / (ec.outPartNoise[p] + c_Minus100Db);
                // 1.5849 is 2 dB, the limit that resEchoDetect must strictly exceed, so a part
                // capped here cannot raise that detection by itself. The two literals belong
                // together.
                if (ec.erle[p] > 0.5f && rs < 4.0f) c = std::min(c, 1.5849f);
                resRatio = std::max(resRatio, c);
                outRatio += ec.outPartEnergy[p] / std::max(R + ec.outPartNoise[p], c_Minus90Db);
                ++nonEmpty;
                cleanTotal += clean;
                if (c_PartEdge[p] <= 20) cleanLow += clean;
            }
            const float invCount = 1.0f / static_cast<float>(std::max(nonEmpty, 1));
            ts.spkNoiseRatio = spkRatio * invCount;
            ts.outEchoNoiseRatio = outRatio * invCount;
            ts.signalDetectRatio = sdRatio * invCount;
            ts.resEchoNoiseRatio = resRatio;
            pf.cleanTotal = cleanTotal * 3.9062503e-05f;
            pf.cleanLow = cleanLow * 3.9062503e-05f;
            pf.noiseWeighted = noiseW * 3.9062503e-05f;

            // Decisions.
            tx.speakerDetect = ts.spkNoiseRatio > 4.0f;
            tx.speakerHangover = tx.speakerDetect ? 19 : std::max(tx.speakerHangover - 1, 0);
            tx.resEchoDetect = ts.resEchoNoiseRatio > 1.5849f;
            tx.doubleTalkDetect = ts.outEchoNoiseRatio > 4.0f;
            // Stays above 0 for three blocks after the last double talk: 4, then 3, 2, 1, 0.
            ts.doubleTalkHangover = tx.doubleTalkDetect ? 4 : std::max(ts.doubleTalkHangover - 1, 0);
            if (tx.micClip) ts.doubleTalkHangover = 0;

            // Coherence of the output with the expected echo, bands 5..min(numBands, 80) - 1.
            const int cohHi = std::min(nb, 80);
            float cohSum = 0.0f;
            for (int p = 1; p <= 4; ++p)
            {
                const bool useRef = ec.erle[p] > 0.5f;
                // The square root turns a power ratio into an amplitude factor, so G carries the
                // source power times erl or erle.
                const float scale = std::sqrt(useRef ? ec.erl[p] : ec.erle[p]);
                for (int k = c_PartLow[p]; k < std::min(c_PartEdge[p], cohHi); ++k)
                {
                    const Complex& src = useRef ? ref.bin[k] : ec.echoEstimate[k];
                    const Complex G{src.re * scale, src.im * scale};
                    const Complex& Y = out.bin[k];
                    const float yp = Power(Y), gp = Power(G);
                    // The three averages of a band share b. That keeps |cross|^2 at or below pyy *
                    // pgg, so a band adds at most 1 to cohSum.
                    const float b = (yp > ts.pyy[k] && gp > ts.pgg[k]) ? ts.aCohFast : ts.aCohSlow;
                    ts.pyy[k] += (yp - ts.pyy[k]) * b;
                    ts.pgg[k] += (gp - ts.pgg[k]) * b;
                    // Y times the conjugate of G; its average stays large only while the phase
                    // between the two is steady.
                    const Complex yg{Y.re * G.re + Y.im * G.im, Y.im * G.re - Y.re * G.im};
                    ts.cross[k].re += (yg.re - ts.cross[k].re) * b;
                    ts.cross[k].im += (yg.im - ts.cross[k].im) * b;
                    const float n = std::max(micNoise[k], c_Minus90Db);
                    cohSum += Power(ts.cross[k]) / ((n + ts.pgg[k]) * (n + ts.pyy[k]));
                }
            }
            ts.coherence = cohHi > 5 ? cohSum / static_cast<float>(cohHi - 5) : 0.0f;
            tx.singleTalkDetect = ts.coherence > 0.25f;

            // The signal threshold climbs over residual echo taken for speech, relaxes slowly.
            if (tx.resEchoDetect)
            {
                if (ts.signalDetectRatio > ts.sadThr && tx.singleTalkDetect && ts.doubleTalkHangover == 0)
                {
                    ts.sadThr = std::min(ts.sadThr * ts.thrRise, 100.0f);
                    ts.thrHold = 20;
                }
                else if (ts.signalDetectRatio < ts.sadThr)
                {
                    const int before = ts.thrHold;
                    ts.thrHold = std::max(ts.thrHold - 1, 0);
                    // After a rise the first 19 blocks below the threshold only run the hold down;
                    // the 20th sees before = 1 and starts the fall.
                    if (before <= 1) ts.sadThr = std::max(ts.sadThr * ts.thrFall, 1.0f);
                }
            }
            float T;
            if (tx.resEchoDetect)
            {
                if (!tx.enable[AEC_ENABLE]) T = ts.sadThr * 32.0f;
                else T = ts.sadThr * ((tx.talkState == 0 || tx.talkState == 2) ? 16.0f : 10.0f);
            }
            else
            {
                T = std::min(4.0f * ts.sadThr, 16.0f);
            }
            tx.signalDetect = ts.signalDetectRatio > T;
            tx.signalHangover = tx.signalDetect ? 19 : std::max(tx.signalHangover - 1, 0);

            if (tx.rescueFlag[0] ||
                (tx.resEchoDetect && (tx.singleTalkDetect || !farEndActive || tx.enable[HALF_DUPLEX_ENABLE])))
            {
                tx.talkState = 2;
                tx.signalDetect = 0;
                // Without this an old hangover would bring back state 1 or 3 in the next block
                // that does not take this branch.
                tx.signalHangover = 0;
            }
            else
            {
                // 2 stands for residual echo and 1 for near-end signal, hangover included; 3 is
                // both and 0 neither.
                tx.talkState = (tx.resEchoDetect ? 2 : 0) + (tx.signalHangover > 0 ? 1 : 0);
            }
            if (tx.talkState == 2) std::fill(std::begin(pf.cleanPower), std::end(pf.cleanPower), 0.0f);
        }

        void Postfilter(SbacpEngine& e, SubbandSpectrum& out, const SubbandSpectrum& ref, Byte farEndActive)
        {
            TxProcessor& tx = e.tx;
            PostfilterState& pf = tx.chain.post;
            const int nb = tx.numBands;

            out.bin[0] = out.bin[1] = Complex{0, 0};
            for (int k = nb; k < c_NumSubbands; ++k) out.bin[k] = Complex{0, 0};
            // The edge bands are cleared even when the filter is off, but talk state, speech
            // detection and AGC are not updated then.
            if (!tx.enable[POSTFILTER_ENABLE]) return;

            TalkState(e, out, ref, farEndActive);

            if (tx.enable[SPEECH_DET_ENABLE])
            {
                for (int k = nb; k < c_NumSubbands; ++k) pf.cleanPower[k] = 0.0f;
                // Set when the low parts hold more than half of the clean power. The constant
                // makes near silence fail: a total of 1 needs cleanLow above 0.527.
                const Byte lowBand = tx.signalDetect && 0.5f * (pf.cleanTotal + 0.053687092f) < pf.cleanLow;
                tx.speechDetected = tx.chain.speech.Process(pf.cleanPower, lowBand);
            }

            // Gains by talk state.
            const float A = tx.enable[NOISE_RED_ENABLE] ? 0.25f : 1.0f;
            const float B = std::min(1.259f * A, 1.0f);
            // gN and gR are the gains kept for noise and residual echo, gS the growth with clean
            // power, gMax the ceiling. In state 0 with noise reduction, 0.25 + 0.01875 * 40 = 1,
            // so full gain comes at clean power 40 times the interference.
            float gMax = 1.0f, gN = A, gR = A, gS = (1.0f - A) / 40.0f;
            switch (tx.talkState)
            {
            case 1:
                gN = gR = B;
                gS = (1.0f - B) * 0.0625f;
                break;
            case 2:
                // Without near-end speech the gain may not pass 0.7943 * A, which is 2 dB under
                // the noise gain.
                gMax = 0.7943f * A;
                gR = 0.001f;
                gS = (0.7943f * A - 0.001f) / 1000.0f;
                break;
            case 3:
                gN = B;
                gR = 0.125f;
                // Where residual echo dominates, full gain needs clean power 100 times the
                // interference: 0.125 + 0.00875 * 100 = 1.
                gS = 0.00875f;
                break;
            default: break;
            }
            gS = std::max(gS, 0.0f);
            pf.noisePower = 0.5f * A * A * pf.noiseWeighted;
            const float c1 = gN * 3.732605e-05f, c2 = 3.732605e-05f / gN;

            const Byte speech = tx.enable[SPEECH_DET_ENABLE] ? tx.speechDetected : tx.signalDetect;
            if (tx.enable[TX_AGC_ENABLE]) tx.agc.Update(pf.cleanTotal, pf.noisePower, speech, tx.talkState == 2);
            else tx.agc.Reset();
            // Read after Update or Reset, so this block already uses the new gain.
            const float agcGain = tx.agc.outputGain;
            const bool eq = tx.enable[TX_EQ_ENABLE] != 0;

            const float* micNoise = tx.chain.bandStats.microphone.P;
            const float* micMag = tx.chain.bandStats.microphone.M;
            const float* R = tx.chain.ec.residualEcho;
            // Window sums over the clean power; bands at or above numBands count as 0.
            double prefix[c_NumSubbands + 1];
            // prefix[k] sums the bands below k, so a window of any width costs one subtraction;
            // double limits the rounding loss when large sums are subtracted.
            prefix[0] = 0.0;
            for (int k = 0; k < c_NumSubbands; ++k) prefix[k + 1] = prefix[k] + (k < nb ? pf.cleanPower[k] : 0.0f);
            for (int k = 2; k < nb; ++k)
            {
                const int o = pf.halfWidth[k];
                const int lo = k - o, hi = std::min(k + o, c_NumSubbands - 1);
                const float F = static_cast<float>(prefix[hi + 1] - prefix[lo]) * pf.invWidth[k];
                float& S = pf.smoothClean[k];
                // Rises are followed at once and falls are smoothed, so onsets are not cut and
                // tails fade.
                S = F > S ? F : S + (F - S) * pf.timeSmooth;
                const float inv = pf.interferenceInv[k];
                const float G =
                    std::min(gMax, (gN * (micNoise[k] + c_Minus100Db) + gR * R[k]) * inv + gS * S * inv);
                // Equals a scale times gN * (1 - (G / gN)^2): nothing while G is at least gN,
                // three quarters of gN at G = gN / 2. Comfort noise thus fills what suppression
                // takes away below the noise gain.
                const float K = std::max(0.0f, c1 - G * G * c2) * micMag[k];
                const float L = (eq ? tx.equalizer.Gain(k) : 1.0f) * agcGain;
                const float r1 = NextNoise(pf.noiseState), r2 = NextNoise(pf.noiseState);
                Complex& Y = out.bin[k];
                Y = Complex{L * (G * Y.re + K * r1), L * (G * Y.im + K * r2)};
            }
        }
    }
}
