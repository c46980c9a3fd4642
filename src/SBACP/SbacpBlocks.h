#pragma once

// State of the processing blocks that the frame driver, the command shell
// and the probes read or write. Only the settings, results and
// flags that they share are here, with the clamps of the blocks' setters; the
// blocks' own processing state and algorithms (receive path, gain control, canceller) are
// added to these structures by their implementation, behind the seams of SbacpChain.h.

#include "SBACP/Equalizer.h"
#include "SBACP/NoiseTracker.h"
#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    // Enable flags, index order.
    enum EnableFlag
    {
        AEC_ENABLE = 0,
        RESCUE_ENABLE,
        POSTFILTER_ENABLE,
        NOISE_RED_ENABLE,
        TX_EQ_ENABLE,
        SPEECH_DET_ENABLE,
        TX_AGC_ENABLE,
        HALF_DUPLEX_ENABLE,
        RX_LIMITER_ENABLE,
        RX_LOSS_ENABLE,
        DUALTONE_DET_ENABLE,
        ADAPT_DELAY_ENABLE,
        TX_MUTE_ENABLE,
        RX_MUTE_ENABLE,
        USER_TEST_ENABLE,
        c_NumEnableFlags
    };

    extern const char* const c_EnableBlockName[c_NumEnableFlags];   // "EchoCanceller", ...
    extern const char* const c_EnableFlagName[c_NumEnableFlags];    // "AEC_ENABLE", ...

    // Peak level with a five-frame hold.
    struct PeakMeter
    {
        float coef = 0;
        int hold = 0;
        float peak = 0;
        void Init();
        void Reset();
        void Measure(const float* frame);
    };

    // Receive path: settings and the values the driver reads.
    struct RxLimiter
    {
        int highPassMode = 1;
        float volume = 1.0f;            // linear
        int holdFrames = 10;
        float limiterThreshold = 0;     // sample units
        float howlingMarginDb = 0;
        float rxLoss = 1.0f;            // linear
        Byte speechActivity = 0;        // probe "RxLimiterSAD"

        void Construct();
        void Reset();
        void SetVolumeDb(float db);
        float GetVolumeDb() const;
        void SetHighPassMode(int mode);
        float GetHighPassCutoff() const;
        void SetHowlingMarginDb(float db);
        float GetHowlingMarginDb() const { return howlingMarginDb; }
        void SetHoldTimeMs(float ms);
        float GetHoldTimeMs() const { return static_cast<float>(holdFrames * 10); }
        void SetLimiterThresholdDb(float db);
        void SetRxLossDb(float db);
    };

    // Transmit AGC: settings and results.
    struct TxAGC
    {
        float reference = 0;        // linear
        float refAmplitude = 0;
        float gainNumerator = 0;
        float gainOffset = 0;
        float refPower = 0;
        float speechPower = 0;
        float noiseLimit = 0;       // amplitude
        float outputGain = 1.0f;

        void Construct();
        void Reset();
        void SetReferenceDb(float db);
        float GetReferenceDb() const;
        void SetNoiseLimitDb(float db);
        float GetNoiseLimitDb() const;
        float GetSpeechLevelDb() const;
        float GetOutputGainDb() const;
    };

    // Adaptive reference-delay estimator: the fields the driver uses.
    struct AdaptDelay
    {
        int delay = 0;              // AD_Delay, frames 0..32
        int maxDelay = 32;          // largest delay index, frames
        int numSections = 8;
        Byte delayChange = 0;
        Byte delayUpdate = 0;
        Byte freeze = 0;            // kept by a reset

        void Construct();
        void Reset();
        // Largest delay index clamped to 0..32; sections 1 below 5, else (value - 1) / 4 + 1.
        void SetSearchRange(int maxDelayFrames);
    };

    // Ping delay: settings and results.
    struct Ping
    {
        int bin1 = 8, bin2 = 30;    // 100 Hz bins
        int minDelay = 0, maxDelay = 160;   // frames
        int audioDelay = 0;         // frames
        Byte detect = 0, timeout = 0;

        void Construct();
        void Reset();
        void SetFrequencies(int f1, int f2);
        int GetFreq1() const { return bin1 * 100; }
        int GetFreq2() const { return bin2 * 100; }
    };

    // Clock skew: settings and results.
    struct ClockSkew
    {
        Byte active = 0;
        int bin = 80;
        int frames = 400;
        float threshold = 0.1f;     // linear amplitude factor 10^(-dB/20)
        float delta = 0;
        Byte update = 0;

        void Construct();
        void Reset();
        void SetFrequencyHz(float hz);
        void SetTimeS(float s);
        void SetThresholdDb(float db);
        float GetThresholdDb() const;
    };

    // Band statistics with the two noise trackers.
    struct BandStats
    {
        C_NoiseTracker reference;
        C_NoiseTracker microphone;

        void Construct();
        void Reset();
        // calls this once per transmit frame after the canceller; the trackers are
        // not updated while `freeze` is set, and their freeze flag is the dual-tone flag.
        void UpdateTrackers(const SubbandSpectrum& mic, const SubbandSpectrum& ref, Byte freeze, Byte dualTone);
    };

    // The transmit processor: what the driver, the shell and the probes
    // share with the transmit chain.
    struct TxProcessor
    {
        static constexpr int c_MaxMics = 1;

        Byte enable[c_NumEnableFlags] = {};
        Byte dualToneDetected = 0;
        int numBands = 160;
        Byte freeze = 0;
        int numMics = 1;
        int steeredMic = 0;
        Byte micClip = 0;
        float fullBandERL[c_MaxMics] = {100.0f};
        float fullBandERLE[c_MaxMics] = {1.0f};
        Byte rescueFlag[c_MaxMics] = {};
        int forgetPeriod = 20;
        Byte speakerDetect = 0, resEchoDetect = 0, doubleTalkDetect = 0, signalDetect = 0, singleTalkDetect = 0;
        int speakerHangover = 0, signalHangover = 0;
        int talkState = 0;
        Byte speechDetected = 0;
        TxAGC agc;
        BandStats bandStats;
        Equalizer equalizer;

        void Construct();
        void Reset();
        Byte GetEnable(int index) const;
        void SetEnable(int index, int value);
        void SetEnableMask(unsigned mask);
        void SetForgetDecRatio(int value);   // below 2 -> 1, else at most 40
    };
}
