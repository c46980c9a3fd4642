/*
 * Holds the settings side of the signal blocks: defaults, resets, and the conversion between the
 * units callers use, such as dB, Hz and seconds, and the linear gains, bins and frame counts used
 * in processing. Numeric settings are brought into range and not refused. In each block that has a
 * Construct, it sets the defaults and ends with Reset, which puts running state back to its start;
 * TxProcessor does the same for the AGC and the chain it contains.
 */
#include "SBACP/SbacpBlocks.h"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace SBACP
{
    // These names, the flag names below and the defaults in TxProcessor::Construct share one
    // index, so the three lists must be changed together. Index 7, for example, is HalfDuplex, off
    // by default.
    const char* const c_EnableBlockName[c_NumEnableFlags] = {
        "EchoCanceller", "RescueDetector", "Postfilter", "NoiseReduction", "Equalizer",
        "SpeechDetector", "TxAGC", "HalfDuplex", "RxLimiter", "RxLoss",
        "DualToneDetector", "AdaptDelay", "TxMute", "RxMute", "UserTest"};
    const char* const c_EnableFlagName[c_NumEnableFlags] = {
        "AEC_ENABLE", "RESCUE_ENABLE", "POSTFILTER_ENABLE", "NOISE_RED_ENABLE", "TX_EQ_ENABLE",
        "SPEECH_DET_ENABLE", "TX_AGC_ENABLE", "HALF_DUPLEX_ENABLE", "RX_LIMITER_ENABLE", "RX_LOSS_ENABLE",
        "DUALTONE_DET_ENABLE", "ADAPT_DELAY_ENABLE", "TX_MUTE_ENABLE", "RX_MUTE_ENABLE", "USER_TEST_ENABLE"};

    namespace
    {
        constexpr float c_SineRms = 23170.475f;     // RMS of a full-scale sine
        constexpr float c_SinePower = 536870912.0f; // 2^29
        float DbToLinear(float db) { return std::pow(10.0f, db / 20.0f); }
    }

    // ---- PeakMeter

    void PeakMeter::Init()
    {
        coef = SmoothingCoef(0.5f);
        Reset();
    }

    void PeakMeter::Reset()
    {
        hold = 0;
        peak = 0;
    }

    // A louder frame sets the peak at once. The next five frames that are not louder leave it
    // unchanged, as before runs from 0 to 4; from the sixth on it decays towards the current
    // frame's peak.
    void PeakMeter::Measure(const float* frame)
    {
        float p = 0;
        for (int n = 0; n < c_FrameSize; ++n) p = std::max(p, std::abs(frame[n]));
        if (p > peak)
        {
            peak = p;
            hold = 0;
        }
        else
        {
            const int before = hold++;
            if (before > 4) peak += coef * (p - peak);
        }
    }

    // ---- RxLimiter

    void RxLimiter::Construct()
    {
        SetVolumeDb(0);
        SetLimiterThresholdDb(-2);
        howlingMarginDb = 0;
        holdFrames = 10;
        highPassMode = 1;
        Reset();
    }

    // Resets only these two values; filter state, noise tracking and histories are cleared by
    // ResetProcessing.
    void RxLimiter::Reset()
    {
        rxLoss = 1.0f;
        speechActivity = 0;
    }

    void RxLimiter::SetVolumeDb(float db) { volume = DbToLinear(std::clamp(db, -40.0f, 20.0f)); }
    float RxLimiter::GetVolumeDb() const { return AmplitudeToDb(volume); }
    void RxLimiter::SetHighPassMode(int mode) { highPassMode = mode >= 1 && mode <= 4 ? mode : 0; }

    float RxLimiter::GetHighPassCutoff() const
    {
        static const float cutoff[5] = {0, 80, 100, 200, 300};
        return cutoff[highPassMode];
    }

    void RxLimiter::SetHowlingMarginDb(float db) { howlingMarginDb = std::clamp(db, -40.0f, 0.0f); }

    void RxLimiter::SetHoldTimeMs(float ms)
    {
        // Whole frames of 10 ms, held between 4 and 10: 30 ms gives 4, 200 ms gives 10.
        int f = ClampToInt(ms / 10.0f);
        if (f < 5) f = 4;
        if (f > 10) f = 10;
        holdFrames = f;
    }

    void RxLimiter::SetLimiterThresholdDb(float db) { limiterThreshold = DbToLinear(std::clamp(db, -10.0f, 0.0f)) * 32768.0f; }
    void RxLimiter::SetRxLossDb(float db)
    {
        rxLoss = DbToLinear(std::clamp(db, -40.0f, 0.0f));
        // Overwrites the entry of the current frame, so Process must have advanced historyIndex
        // first; LossAtDelayDb reads the entry back later.
        lossHistory[historyIndex] = rxLoss;
    }

    // ---- TxAGC

    void TxAGC::Construct()
    {
        noiseLimit = DbToLinear(-40.0f) * c_SineRms;
        // Must precede Reset, which starts peakPower and speechPower from the refPower computed
        // here.
        SetReferenceDb(-20);
        Reset();
    }

    void TxAGC::Reset()
    {
        peakPower = refPower;
        peakHold = 0;
        speechPower = refPower;
        pauseCount = longPauseCount = 0;
        speechGain = limiterGain = noiseGain = outputGain = 1.0f;
    }

    void TxAGC::SetReferenceDb(float db)
    {
        reference = DbToLinear(std::clamp(db, -30.0f, -10.0f));
        refAmplitude = reference * c_SineRms;
        // gainNumerator is refAmplitude plus gainOffset. At -20 dB, reference is 0.1, refAmplitude
        // about 2317, the offset 386 and the numerator 2703.
        gainNumerator = refAmplitude + refAmplitude / 6.0f;
        gainOffset = refAmplitude / 6.0f;
        refPower = reference * reference * c_SinePower;
    }

    float TxAGC::GetReferenceDb() const { return AmplitudeToDb(reference); }

    void TxAGC::SetNoiseLimitDb(float db)
    {
        // The bounds are -80 and -40 dB relative to the sine RMS; Construct starts at the upper
        // one.
        noiseLimit = std::clamp(DbToLinear(db) * c_SineRms, 2.3170474f, 231.70474f);
    }

    float TxAGC::GetNoiseLimitDb() const { return AmplitudeToDb(noiseLimit / c_SineRms); }
    float TxAGC::GetSpeechLevelDb() const { return PowerToDb(speechPower * (1.0f / c_SinePower)); }
    float TxAGC::GetOutputGainDb() const { return AmplitudeToDb(outputGain); }

    // ---- Ping

    void Ping::Construct()
    {
        bin1 = 8;
        bin2 = 30;
        minDelay = 0;
        maxDelay = 160;
        Reset();
    }

    void Ping::Reset()
    {
        detect = timeout = 0;
        audioDelay = 0;
    }

    void Ping::SetFrequencies(int f1, int f2)
    {
        // Bins are 100 Hz apart and the integer division cuts off: 1250 Hz gives bin 12, which is
        // 1200 Hz.
        bin1 = std::clamp(f1, 500, 4000) * 160 / 16000;
        bin2 = std::clamp(f2, 500, 4000) * 160 / 16000;
    }

    // ---- ClockSkew

    void ClockSkew::Construct()
    {
        bin = 80;
        frames = 400;
        SetThresholdDb(20);
        active = 0;
        Reset();
    }

    void ClockSkew::Reset()
    {
        delta = 0;
        update = 0;
    }

    void ClockSkew::SetFrequencyHz(float hz)
    {
        // Bins are 50 Hz apart here and rounded to the nearest: 4030 Hz is 80.6 and becomes bin
        // 81.
        bin = ClampToInt(std::floor(double(hz) * 320.0 / 16000.0 + 0.5), 80, 160);
    }

    void ClockSkew::SetTimeS(float s) { frames = ClampToInt(s * 1000.0f / 10.0f, 100, 1000); }
    // The setting is a positive distance in dB, stored as a factor below 1: 20 dB becomes 0.1. The
    // getter turns the sign back.
    void ClockSkew::SetThresholdDb(float db) { threshold = DbToLinear(-std::clamp(db, 20.0f, 60.0f)); }
    float ClockSkew::GetThresholdDb() const { return -AmplitudeToDb(threshold); }

    // ---- TxProcessor

    void TxProcessor::Construct()
    {
        static const Byte defaults[c_NumEnableFlags] = {1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0};
        std::copy(std::begin(defaults), std::end(defaults), enable);
        numBands = 160;
        numMics = 1;
        steeredMic = 0;
        forgetPeriod = 20;
        equalizer.Init();
        agc.Construct();
        // The equalizer must be initialised before its gains are handed to the chain, and numBands
        // set before Reset passes it on.
        chain.Construct(equalizer.Gains());
        Reset();
    }

    void TxProcessor::Reset()
    {
        dualToneDetected = 0;
        freeze = 0;
        steeredMic = 0;
        micClip = 0;
        std::fill(std::begin(fullBandERL), std::end(fullBandERL), 100.0f);
        std::fill(std::begin(fullBandERLE), std::end(fullBandERLE), 1.0f);
        std::fill(std::begin(rescueFlag), std::end(rescueFlag), Byte(0));
        speakerDetect = resEchoDetect = doubleTalkDetect = signalDetect = singleTalkDetect = 0;
        speakerHangover = signalHangover = 0;
        talkState = 0;
        speechDetected = 0;
        agc.Reset();
        chain.Reset(numBands);
    }

    Byte TxProcessor::GetEnable(int index) const
    {
        return index >= 0 && index < c_NumEnableFlags ? enable[index] : Byte(0);
    }

    void TxProcessor::SetEnable(int index, int value)
    {
        if (index >= 0 && index < c_NumEnableFlags) enable[index] = value != 0;
    }

    void TxProcessor::SetEnableMask(unsigned mask)
    {
        // Bit i sets flag i, and flags whose bit is clear are switched off; the defaults in
        // Construct correspond to 0xD7F.
        for (int i = 0; i < c_NumEnableFlags; ++i) enable[i] = (mask >> i) & 1u;
    }

    void TxProcessor::SetForgetDecRatio(int value) { forgetPeriod = value < 2 ? 1 : std::min(value, 40); }
}
