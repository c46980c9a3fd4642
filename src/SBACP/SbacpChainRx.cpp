// The receive-side seams: receive path, ping delay and clock skew, the receive histories the
// transmit side reads, and the probe writers of these blocks and of the transmit AGC.

#include "SBACP/SbacpChain.h"
#include "SBACP/SbacpEngine.h"

namespace SBACP::Chain
{
    namespace
    {
        // 2^29 is 32768 squared over 2, the mean square of a sine with amplitude 32768. Such a
        // sine therefore reads 1.0, and a power of 2^28 reads 0.5, about -3 dB.
        constexpr float c_InvSinePower = 1.0f / 536870912.0f;   // 2^-29
    }

    void RxProcess(SbacpEngine& e, float* out, const float* in, Byte farEndOverride)
    {
        // The output comes before the input in this call, and both are plain float pointers, so
        // swapping them would still compile. The seam allows both to be the same array.
        e.rx.Process(out, in, farEndOverride);
    }

    void PingMarkPlayed(SbacpEngine& e, const float* played) { e.ping.MarkPlayed(played); }
    void PingStartCheck(SbacpEngine& e) { e.ping.StartCheck(); }
    // The detector's answer for this frame goes straight back to the driver; the lasting results,
    // detect, timeout and audioDelay, stay in e.ping, where ProbePing reads them.
    Byte PingDetect(SbacpEngine& e, const float* mic) { return e.ping.Detect(mic); }
    void ClockSkewProcess(SbacpEngine& e, const SubbandSpectrum& mic) { e.clockSkew.Process(mic); }

    // The delay is in samples here and in RxGateAtDelay, unlike Ping::audioDelay, which counts
    // frames. Passing a frame count would look up far too recent a moment.
    float RxLossAtDelayDb(SbacpEngine& e, int delaySamples) { return e.rx.LossAtDelayDb(delaySamples); }
    Byte RxGateAtDelay(SbacpEngine& e, int delaySamples) { return e.rx.GateAtDelay(delaySamples); }

    void ResetRxPath(SbacpEngine& e) { e.rx.ResetProcessing(); }

    void ResetPingAndClockSkew(SbacpEngine& e)
    {
        e.ping.ResetProcessing();
        e.clockSkew.ResetProcessing();
    }

    void ProbeTxAgc(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const TxAGC& a = e.tx.agc;
        // Powers are divided by the full-scale sine power and carry the suffix dB2; the gains
        // below are linear amplitude factors, need no scaling and carry dB1.
        p.WriteFloat(p.NextIndex(), a.peakPower * c_InvSinePower, "PeakPower.dB2");
        p.WriteFloat(p.NextIndex(), a.speechPower * c_InvSinePower, "SpeechPower.dB2");
        p.WriteFloat(p.NextIndex(), a.limiterGain, "LimiterGain.dB1");
        p.WriteFloat(p.NextIndex(), a.noiseGain, "NoiseGain.dB1");
        p.WriteFloat(p.NextIndex(), a.outputGain, "AGC_Gain.dB1");
    }

    void ProbeRxPath(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const RxLimiter& r = e.rx;
        // The factor equals 1 / 23170.475, the same as for the noise below, and 23170.475 is 32768
        // over the square root of 2. A sine of amplitude 32768 thus reads 1.0 here as well as in
        // the peak probe, which divides by 32768.
        p.WriteFloat(p.NextIndex(), r.frameLevel * 4.3158372e-05f, "RxRMS_Level.dB1");
        p.WriteFloat(p.NextIndex(), r.noiseT * (1.0f / 23170.475f), "RxRMS_Noise.dB1");
        p.WriteFloat(p.NextIndex(), r.peak.peak * (1.0f / 32768.0f), "RxPeakLevel.dB1");
        p.WriteFlag(p.NextIndex(), r.speechActivity, "RxLimiterSAD");
        p.WriteFloat(p.NextIndex(), r.rxLoss, "RxLoss.dB1");
        p.WriteFloat(p.NextIndex(), r.runMin, "RxLossRunMin.dB1");
        p.WriteFloat(p.NextIndex(), r.limiterGain, "RxLimiterGain.dB1");
    }

    void ProbePing(SbacpEngine& e, bool console)
    {
        ProbeRegistry& p = e.probes;
        const Ping& g = e.ping;
        p.WriteFloat(p.NextIndex(), g.power * c_InvSinePower, "PingPower.dB2");
        p.WriteFloat(p.NextIndex(), g.psd1 * c_InvSinePower, "PingPSD1.dB2");
        p.WriteFloat(p.NextIndex(), g.psd2 * c_InvSinePower, "PingPSD2.dB2");
        p.WriteFloat(p.NextIndex(), g.peakPsd1 * c_InvSinePower, "PingPeakPSD1.dB2");
        p.WriteFloat(p.NextIndex(), g.peakPsd2 * c_InvSinePower, "PingPeakPSD2.dB2");
        p.WriteFlag(p.NextIndex(), g.detect, "PingDetectFlag");
        p.WriteFlag(p.NextIndex(), g.timeout, "PingTimeoutFlag");
        // Milliseconds on the console, samples in the files.
        p.WriteInt(p.NextIndex(), g.audioDelay * (console ? 10 : c_FrameSize), "PingAudioDelay");
    }

    void ProbeClockSkew(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const ClockSkew& c = e.clockSkew;
        p.WriteFlag(p.NextIndex(), c.peakDetect, "ClockSkewPeakDetect");
        p.WriteFlag(p.NextIndex(), c.update, "ClockSkewUpdate");
        p.WriteFloat(p.NextIndex(), c.delta, "ClockSkewDelta");
    }
}
