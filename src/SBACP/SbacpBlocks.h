#pragma once

// The engine's blocks that the frame driver, the command shell and the probes read or write:
// enable flags, peak meters, receive path, transmit AGC, ping and clock skew, and the transmit
// processor with its chain (TxChain.h). Each block holds its settings with the clamps of their
// setters, its results and its own processing state; the algorithms are in a file per block.

#include "SBACP/Equalizer.h"
#include "SBACP/SbacpDefs.h"
#include "SBACP/TxChain.h"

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

        // Processing state and algorithms (RxLimiter.cpp).
        static constexpr int c_HistoryFrames = 192;
        static constexpr int c_Lookahead = 64;
        float hpState[4] = {};          // w1[n-1], w1[n-2], w2[n-1], w2[n-2]
        float levelG = 0, levelX = 0;   // level estimator: previous filtered and input sample
        float frameLevel = 0;
        float noiseE1 = 0, noiseE2 = 0, noiseN = 0, noiseQ = 0, noiseT = 0;
        int quietCount = 0, steadyCount = 0;
        float runMin = 1.0f, runCandidate = 1.0f;
        int runCount = 0;
        int runWindow = 0;              // frames; kept by the reset
        PeakMeter peak;
        float gainBuffer[c_Lookahead + c_FrameSize] = {};
        float gain = 1.0f;
        int holdCount = 0;
        float limiterGain = 1.0f;
        float lossHistory[c_HistoryFrames] = {};
        Byte gateHistory[c_HistoryFrames] = {};
        int historyIndex = 0;

        void ResetProcessing();
        void Process(float* out, const float* in, Byte farEndOverride);
        float LossAtDelayDb(int delaySamples);
        Byte GateAtDelay(int delaySamples) const;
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

        // Trackers and gains (TxAgc.cpp); reset with the rest.
        float peakPower = 0;
        int peakHold = 0;
        int pauseCount = 0, longPauseCount = 0;
        float speechGain = 1.0f, limiterGain = 1.0f, noiseGain = 1.0f;

        // framePower, noisePower in the 2^29 scale; farEndTalk: TalkState 2.
        void Update(float framePower, float noisePower, Byte speech, Byte farEndTalk);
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

        // Detector state (Ping.cpp); reset with the rest.
        static constexpr int c_MarkFrames = 192;
        Byte marks[c_MarkFrames] = {};
        int rxIndex = 0, txIndex = 0;
        float hpX = 0, hpY = 0;
        float filtered[c_FrameSize] = {};
        float power = 0, psd1 = 0, psd2 = 0, peakPsd1 = 0, peakPsd2 = 0;
        Byte markState = 0;
        int counter = -1;           // frames since the burst started, -1 idle

        void ResetProcessing();
        void MarkPlayed(const float* played);
        void StartCheck();
        Byte Detect(const float* mic);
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

        // Phase tracker state (ClockSkew.cpp); reset with the rest.
        Complex previous = {0, 0};
        Complex accumulator = {0, 0};
        int count = 0;
        Byte peakDetect = 0;

        void ResetProcessing();
        void Process(const SubbandSpectrum& mic);
    };

    // The transmit processor: the settings, flags and results that the driver, the shell and
    // the probes share with the transmit chain, and the chain itself.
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
        Equalizer equalizer;
        TxChain chain;

        // The settings first, then the chain, which takes the equaliser's curve of construction.
        void Construct();
        void Reset();
        Byte GetEnable(int index) const;
        void SetEnable(int index, int value);
        void SetEnableMask(unsigned mask);
        void SetForgetDecRatio(int value);   // below 2 -> 1, else at most 40
    };
}
