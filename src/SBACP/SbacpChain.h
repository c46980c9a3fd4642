#pragma once

// The seams between the frame driver and the processing blocks that are built
// later (receive path, transmit AGC, echo canceller, rescue, talk state, detectors, delay
// estimator, ping and clock skew, postfilter). The driver calls them at fixed steps of a frame; SbacpChainTx.cpp and
// SbacpChainRx.cpp hold the present bodies (pass-through or nothing), replaced block by block.

#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    class SbacpEngine;

    namespace Chain
    {
        // ---- receive frame (frame driver, receive steps 4.3 and 6)
        // Receive processing of `in` into `out` (may be the same array). Stub: copy.
        void RxProcess(SbacpEngine& e, float* out, const float* in, Byte farEndOverride);
        void PingMarkPlayed(SbacpEngine& e, const float* played);

        // ---- transmit frame
        void PingStartCheck(SbacpEngine& e);
        // Stub: 0 (no ping detected).
        Byte PingDetect(SbacpEngine& e, const float* mic);
        // Returns the reference spectrum to use from here on. Stub: `ref` unchanged.
        const SubbandSpectrum* AdaptDelayProcess(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void ClockSkewProcess(SbacpEngine& e, const SubbandSpectrum& mic);
        void RescueShadowFilters(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void EchoCancellerProcess(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void EchoCancellerBypass(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void RescueDecide(SbacpEngine& e);
        // band statistics (part energies) beside the noise trackers the driver runs.
        void BandStatistics(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref);
        void DualToneUpdate(SbacpEngine& e, const SubbandSpectrum& ref);
        void EchoCancellerUpdateMeasures(SbacpEngine& e, Byte delayChange);
        void Postfilter(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref, Byte farEndActive);

        // ---- receive-path histories read by the transmit side. Stubs: the
        // values right after a restart (0 dB, gate 0).
        float RxLossAtDelayDb(SbacpEngine& e, int delaySamples);
        Byte RxGateAtDelay(SbacpEngine& e, int delaySamples);

        // ---- resets of the blocks' own processing state, run inside the engine restart at the
        // fixed places (after the shared state of SbacpBlocks.h is reset).
        void ResetRxPath(SbacpEngine& e);
        void ResetAdaptDelay(SbacpEngine& e);
        void ResetPingAndClockSkew(SbacpEngine& e);
        void ResetTxChain(SbacpEngine& e);

        // ---- probe writers of the blocks; `console` selects the scalar forms.
        void ProbeTxParts(SbacpEngine& e, bool console);
        void ProbeAdaptDelay(SbacpEngine& e, bool console);
        void ProbeEchoCanceller(SbacpEngine& e, bool full, bool console);
        void ProbeErlErlePerPart(SbacpEngine& e);
        void ProbeRescue(SbacpEngine& e, bool console);
        void ProbeTalkState(SbacpEngine& e, bool console);
        void ProbeSpeechDetector(SbacpEngine& e, bool console);
        void ProbeTxAgc(SbacpEngine& e, bool console);
        void ProbeDualTone(SbacpEngine& e, bool console);
        void ProbeRxPath(SbacpEngine& e, bool console);
        void ProbePing(SbacpEngine& e, bool console);
        void ProbeClockSkew(SbacpEngine& e, bool console);
    }
}
