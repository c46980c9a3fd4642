// The transmit-chain seams: the frame driver's calls into the delay estimator, canceller and
// rescue, band statistics, dual-tone detector, talk state and postfilter (TxChain.h).

#include "SBACP/SbacpChain.h"
#include "SBACP/SbacpEngine.h"
#include "SBACP/TxChain.h"

namespace SBACP::Chain
{
    namespace
    {
        void BuildAdaptDelay(SbacpEngine& e)
        {
            TxChain& c = e.tx.chain;
            if (c.adaptDelayBuilt) return;
            c.adaptDelay.Construct();
            c.adaptDelayBuilt = true;
        }

        void BuildTxChain(SbacpEngine& e)
        {
            TxChain& c = e.tx.chain;
            if (c.built) return;
            c.dualTone.Construct();
            c.rescue.Construct();
            c.ec.Construct();
            c.talk.Construct();
            c.speech.Construct();
            // The talk-state weights keep the equaliser curve of construction.
            c.post.Construct(e.tx.equalizer.Gains());
            c.built = true;
        }
    }

    const SubbandSpectrum* AdaptDelayProcess(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        BuildAdaptDelay(e);
        return e.tx.chain.adaptDelay.Process(e, mic, ref, e.tx.chain.ec.spkPartNoise);
    }

    void RescueShadowFilters(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        e.tx.chain.rescue.RunShadowFilters(e, mic, ref);
    }

    void EchoCancellerProcess(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        e.tx.chain.ec.Process(e, mic, ref);
    }

    void EchoCancellerBypass(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        e.tx.chain.ec.ProcessBypass(e, mic, ref);
    }

    void RescueDecide(SbacpEngine& e) { e.tx.chain.rescue.Decide(e); }

    // The part energies are kept by the canceller itself; the driver runs the noise trackers.
    void BandStatistics(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum&) {}

    void DualToneUpdate(SbacpEngine& e, const SubbandSpectrum& ref)
    {
        e.tx.dualToneDetected = e.tx.chain.dualTone.Process(ref);
    }

    void EchoCancellerUpdateMeasures(SbacpEngine& e, Byte delayChange)
    {
        // The changed flag belongs to the frame in which the estimator ran. With the estimator
        // off it would otherwise stay raised and clear the taps again in every later frame.
        if (!e.tx.enable[ADAPT_DELAY_ENABLE])
        {
            e.adaptDelay.delayChange = 0;
            delayChange = 0;
        }
        e.tx.chain.ec.UpdateMeasures(e, delayChange);
    }

    void Postfilter(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref, Byte farEndActive)
    {
        TxBlocks::Postfilter(e, mic, ref, farEndActive);
    }

    void ResetAdaptDelay(SbacpEngine& e)
    {
        BuildAdaptDelay(e);
        e.tx.chain.adaptDelay.Reset();
        // The freeze command froze the estimator together with the canceller; a restart
        // releases both, or the estimator would stay frozen with no sign of it.
        e.adaptDelay.freeze = 0;
    }

    void ResetTxChain(SbacpEngine& e)
    {
        BuildTxChain(e);
        TxChain& c = e.tx.chain;
        const int nb = e.tx.numBands;
        c.dualTone.Reset();
        c.rescue.Reset(nb);
        c.ec.Reset(nb);
        c.talk.Reset();
        c.speech.Reset();
        c.post.Reset();
    }

    void ProbeTxParts(SbacpEngine&, bool) {}
    void ProbeAdaptDelay(SbacpEngine&, bool) {}
    void ProbeEchoCanceller(SbacpEngine&, bool, bool) {}
    void ProbeErlErlePerPart(SbacpEngine&) {}
    void ProbeRescue(SbacpEngine&, bool) {}
    void ProbeTalkState(SbacpEngine&, bool) {}
    void ProbeSpeechDetector(SbacpEngine&, bool) {}
    void ProbeDualTone(SbacpEngine&, bool) {}
}
