// Present bodies of the transmit-chain seams (delay estimator, canceller and rescue, talk
// state, detectors, band statistics, postfilter): the microphone spectrum stays as the
// analysis bank produced it.

#include "SBACP/SbacpChain.h"
#include "SBACP/SbacpEngine.h"

namespace SBACP::Chain
{
    const SubbandSpectrum* AdaptDelayProcess(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum& ref)
    {
        return &ref;
    }
    void RescueShadowFilters(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum&) {}
    void EchoCancellerProcess(SbacpEngine&, SubbandSpectrum&, const SubbandSpectrum&) {}
    void EchoCancellerBypass(SbacpEngine&, SubbandSpectrum&, const SubbandSpectrum&) {}
    void RescueDecide(SbacpEngine&) {}
    void BandStatistics(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum&) {}
    void DualToneUpdate(SbacpEngine&, const SubbandSpectrum&) {}
    void EchoCancellerUpdateMeasures(SbacpEngine&, Byte) {}
    void Postfilter(SbacpEngine&, SubbandSpectrum&, const SubbandSpectrum&, Byte) {}
    void ResetAdaptDelay(SbacpEngine&) {}
    void ResetTxChain(SbacpEngine&) {}
    void ProbeTxParts(SbacpEngine&, bool) {}
    void ProbeAdaptDelay(SbacpEngine&, bool) {}
    void ProbeEchoCanceller(SbacpEngine&, bool, bool) {}
    void ProbeErlErlePerPart(SbacpEngine&) {}
    void ProbeRescue(SbacpEngine&, bool) {}
    void ProbeTalkState(SbacpEngine&, bool) {}
    void ProbeSpeechDetector(SbacpEngine&, bool) {}
    void ProbeDualTone(SbacpEngine&, bool) {}
}
