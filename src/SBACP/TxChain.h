#pragma once

// The transmit chain's blocks between the analysis and the synthesis banks: rescue shadow
// filters, subband echo canceller, band statistics with the dual-tone detector, talk state,
// speech detector and postfilter. Their state is embedded in the TxProcessor (fixed arrays,
// nothing allocated per frame); `TxChain` builds them in the order the frame driver runs them.
// The reference-delay stage that runs before them is the engine's AdaptDelay (AdaptDelay.h).

#include "SBACP/Fft.h"
#include "SBACP/NoiseTracker.h"
#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    class SbacpEngine;

    namespace TxConst
    {
        // Power thresholds relative to the full-scale subband power 1.4252261e11.
        constexpr float c_Minus60Db = 142522.62f;
        constexpr float c_Minus70Db = 14249.906f;
        constexpr float c_Minus80Db = 1425.2261f;
        constexpr float c_Minus90Db = 142.52261f;
        constexpr float c_Minus100Db = 14.252261f;
        constexpr float c_InvRefPower = 7.0164304e-12f;

        constexpr int c_NumParts = 6;
        constexpr int c_NumSampled = 63;
        // Upper band of each part (exclusive); the first part starts at band 2.
        constexpr int c_PartEdge[c_NumParts] = {5, 10, 20, 40, 80, 160};
        constexpr int c_PartLow[c_NumParts] = {2, 5, 10, 20, 40, 80};
        constexpr float c_PartNorm[c_NumParts] = {1.0f / 3, 1.0f / 5, 1.0f / 10, 1.0f / 20, 1.0f / 40, 1.0f / 80};
        constexpr int c_RescueStep[c_NumParts] = {1, 1, 2, 2, 2, 4};
        constexpr int c_SampledCount[c_NumParts] = {3, 5, 5, 10, 20, 20};

        inline int PartHigh(int p, int numBands) { return c_PartEdge[p] < numBands ? c_PartEdge[p] : numBands; }
    }

    struct EchoCanceller
    {
        static constexpr int c_Taps = 16;

        Complex taps[c_NumSubbands][c_Taps];
        Complex history[c_NumSubbands][c_Taps];
        int historyIndex = 0;
        Complex pending[c_NumSubbands];
        Complex echoEstimate[c_NumSubbands];
        float residualEcho[c_NumSubbands];
        float spkEnergy[c_NumSubbands];
        int spkHighBand = 160;
        float spkPartEnergy[6], micPartEnergy[6], outPartEnergy[6], errorPartEnergy[6], rescuePartEnergy[6];
        float spkPartNoise[6], outPartNoise[6];
        float stepSize[6];
        float smoothSpk[6], smoothMic[6], smoothOut[6];
        float erl[6], erle[6];
        float divergePartRatio[6];
        float divergeRatio = 1;
        Byte divergeFlag = 0, lowErlFlag = 0;
        float fullBandSpkMean = 0;
        int partsInUse = 6;
        int forgetCounter = 0;
        // Sampled-band flags of the rescue detector, per band.
        Byte sampled[c_NumSubbands] = {};

        // Constants.
        float aSpk = 0, residualDecay = 0, aDiverge = 0, aErl = 0, aFast = 0, aSlow = 0, aRescue = 0, forgetStep = 0;

        void Construct();
        void Reset(int numBands);
        void Process(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void ProcessBypass(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void UpdateMeasures(SbacpEngine& e, Byte delayChanged);

    private:
        void TrackErlErle(SbacpEngine& e);
        void FinishParts(const float* spk, const float* micS, const float* out, const float* ratio,
                         const float* spkNoise, const float* outNoise, int lastCounted);
    };

    struct RescueDetector
    {
        static constexpr int c_Taps = 8;

        int band[TxConst::c_NumSampled] = {};       // band number of each sampled band
        int partFirst[6] = {};                      // index of the part's first sampled band

        Complex history[TxConst::c_NumSampled][c_Taps];
        int index = 0;
        Complex back[TxConst::c_NumSampled][c_Taps];
        Complex fore[TxConst::c_NumSampled][c_Taps];
        Complex pending[TxConst::c_NumSampled];
        float refPower[TxConst::c_NumSampled];
        int numParts = 6;
        int highBand = 160;
        float refPart[6], micPart[6], backPart[6], forePart[6], rescuePart[6];
        float smoothRef[6], smoothMic[6];
        float backPartErl[6];
        float echoPeak[6];
        float echoPeakRatio = 0;
        Byte backDoubleTalk = 0;
        float backRatio[6], foreRatio[6];
        float backErle = 1, foreErle = 1, backForeRatio = 1, foreBackRatio = 1;
        float rescuePartRatio[6];
        float rescueRatio = 1;
        Byte backTapsReset = 0, foreTapsReset = 0, foreTapsUpdate = 0;
        Byte foreUntrained = 1;
        Byte rescuePartFlag[6] = {};

        float a8 = 0, a2 = 0, erlFall = 0, erlRise = 0, peakDecay = 0;

        void Construct();
        void Reset(int numBands);
        void RunShadowFilters(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void Decide(SbacpEngine& e);
    };

    struct DualToneDetector
    {
        float magnitude[76] = {};
        float peak1 = 0, peak2 = 0, floor = 0;       // smoothed
        int peak1Band = 0, peak2Band = 0;
        float rate = 0;

        void Construct();
        void Reset();
        // Returns the dual-tone flag.
        Byte Process(const SubbandSpectrum& ref);
    };

    // Noise levels per band of the reference and of the microphone, which the canceller, the
    // talk state and the postfilter read, and the dual-tone detector that holds them.
    struct BandStats
    {
        DualToneDetector dualTone;
        C_NoiseTracker reference;
        C_NoiseTracker microphone;

        void Construct();
        void Reset();
        // Once per transmit frame after the canceller: the dual-tone detector first (when
        // `detectDualTone`; `dualToneDetected` keeps its value otherwise), so that the trackers are
        // held by this frame's tone, not the last; no tracker update at all while `freeze` is set.
        void Update(const SubbandSpectrum& mic, const SubbandSpectrum& ref, bool detectDualTone, Byte freeze,
                    Byte& dualToneDetected);
    };

    struct SpeechDetector
    {
        C_CosineTransform transform;
        float peakSpectrum[c_NumSubbands] = {};
        float lag[2 * c_NumSubbands] = {};           // r(tau), tau in samples
        Complex out[c_NumSubbands] = {};
        float pitchPeriod = 0;
        int hangover = 0;
        Byte speechDetect = 0;

        void Construct();
        void Reset();
        Byte Process(const float* cleanPower, Byte lowBand);
        float FindPitch(int lo, int hi, float previous) const;
    };

    struct TalkStateDetector
    {
        float spkNoiseRatio = 0, resEchoNoiseRatio = 0, outEchoNoiseRatio = 0, signalDetectRatio = 0;
        float residualPartMean[6] = {};
        float sadThr = 1;
        int thrHold = 0;
        int doubleTalkHangover = 0;
        // Coherence spectra, bands 5..79.
        float pyy[80] = {}, pgg[80] = {};
        Complex cross[80] = {};
        float coherence = 0;
        float aCohFast = 0, aCohSlow = 0, thrRise = 0, thrFall = 0;

        void Construct();
        void Reset();
    };

    struct PostfilterState
    {
        float cleanPower[c_NumSubbands] = {};
        float interferenceInv[c_NumSubbands] = {};
        float smoothClean[c_NumSubbands] = {};
        float noisePower = 0;
        std::int16_t noiseState = 12345;
        // Weighted clean total, its part below 1 kHz, weighted noise power of the frame.
        float cleanTotal = 0, cleanLow = 0, noiseWeighted = 0;

        float invWidth[c_NumSubbands] = {};
        int halfWidth[c_NumSubbands] = {};
        float weight[c_NumSubbands] = {};            // w(k)
        float weightEq[c_NumSubbands] = {};          // w(k) q0(k)^2
        float timeSmooth = 0;

        void Construct(const float* eqGains);
        void Reset();
    };

    // The blocks in the order the transmit frame driver runs them (the delay estimator before
    // them is the engine's). Built once with the TxProcessor, reset with every restart.
    struct TxChain
    {
        RescueDetector rescue;      // shadow filters before the canceller, decision after it
        EchoCanceller ec;
        BandStats bandStats;
        TalkStateDetector talk;     // the postfilter's stages: talk state,
        SpeechDetector speech;      // speech detector,
        PostfilterState post;       // gains

        // `eqGains`: the equaliser's curve, which the talk-state weights keep from here on.
        void Construct(const float* eqGains);
        void Reset(int numBands);
    };

    namespace TxBlocks
    {
        // Talk-state stage and the postfilter gains (the whole postfilter stage).
        void Postfilter(SbacpEngine& e, SubbandSpectrum& out, const SubbandSpectrum& ref, Byte farEndActive);
        // Talk-state stage alone (first stage of the postfilter).
        void TalkState(SbacpEngine& e, SubbandSpectrum& out, const SubbandSpectrum& ref, Byte farEndActive);
    }
}
