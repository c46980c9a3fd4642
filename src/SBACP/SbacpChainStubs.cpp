// Present bodies of the seams of SbacpChain.h: the receive chain passes its frame through and
// the transmit chain leaves the microphone spectrum as the analysis bank produced it.

#include <algorithm>

#include "SBACP/SbacpChain.h"
#include "SBACP/SbacpEngine.h"

namespace SBACP::Chain
{
    void RxProcess(SbacpEngine&, float* out, const float* in, Byte)
    {
        // std::copy must not be given an output that starts inside its source range, so the
        // in-place call is skipped; the frame is then already where it belongs. Otherwise the two
        // arrays have to be separate and hold c_FrameSize samples each.
        if (out != in) std::copy(in, in + c_FrameSize, out);
    }
    void PingMarkPlayed(SbacpEngine&, const float*) {}
    void PingStartCheck(SbacpEngine&) {}
    Byte PingDetect(SbacpEngine&, const float*) { return 0; }
    const SubbandSpectrum* AdaptDelayProcess(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum& ref)
    {
        // Hands back the address of the caller's own spectrum, so the pointer is good just as long
        // as that object lives.
        return &ref;
    }
    void ClockSkewProcess(SbacpEngine&, const SubbandSpectrum&) {}
    void RescueShadowFilters(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum&) {}
    // The spectrum is writable in this seam but stays untouched, so the steps after it work on the
    // same values as those before.
    void EchoCancellerProcess(SbacpEngine&, SubbandSpectrum&, const SubbandSpectrum&) {}
    void EchoCancellerBypass(SbacpEngine&, SubbandSpectrum&, const SubbandSpectrum&) {}
    void RescueDecide(SbacpEngine&) {}
    void BandStatistics(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum&) {}
    void DualToneUpdate(SbacpEngine&, const SubbandSpectrum&) {}
    void EchoCancellerUpdateMeasures(SbacpEngine&, Byte) {}
    void Postfilter(SbacpEngine&, SubbandSpectrum&, const SubbandSpectrum&, Byte) {}
    // 0 dB is a factor of 1, so the transmit side sees no receive loss at whatever delay it asks
    // for.
    float RxLossAtDelayDb(SbacpEngine&, int) { return 0.0f; }
    Byte RxGateAtDelay(SbacpEngine&, int) { return 0; }
    void ResetRxPath(SbacpEngine&) {}
    void ResetAdaptDelay(SbacpEngine&) {}
    void ResetPingAndClockSkew(SbacpEngine&) {}
    void ResetTxChain(SbacpEngine&) {}
    // The empty probe writers don't ask the registry for an index either: their probes are absent,
    // not written as zero.
    void ProbeTxParts(SbacpEngine&, bool) {}
    void ProbeAdaptDelay(SbacpEngine&, bool) {}
    void ProbeEchoCanceller(SbacpEngine&, bool, bool) {}
    void ProbeErlErlePerPart(SbacpEngine&) {}
    void ProbeRescue(SbacpEngine&, bool) {}
    void ProbeTalkState(SbacpEngine&, bool) {}
    void ProbeSpeechDetector(SbacpEngine&, bool) {}
    void ProbeTxAgc(SbacpEngine&, bool) {}
    void ProbeDualTone(SbacpEngine&, bool) {}
    void ProbeRxPath(SbacpEngine&, bool) {}
    void ProbePing(SbacpEngine&, bool) {}
    void ProbeClockSkew(SbacpEngine&, bool) {}
}
