// The transmit-chain seams: the frame driver's calls into the delay estimator, canceller and
// rescue, band statistics, dual-tone detector, talk state and postfilter (TxChain.h).

#include <algorithm>
#include <cstdio>

#include "SBACP/SbacpChain.h"
#include "SBACP/SbacpEngine.h"
#include "SBACP/TxChain.h"

namespace SBACP::Chain
{
    using namespace TxConst;

    namespace
    {
        // Builds the delay estimator on first use. Both AdaptDelayProcess and ResetAdaptDelay call
        // it, so either may come first; later calls return at the flag and leave the estimator's
        // state alone.
        void BuildAdaptDelay(SbacpEngine& e)
        {
            TxChain& c = e.tx.chain;
            if (c.adaptDelayBuilt) return;
            c.adaptDelay.Construct();
            // Set after Construct, so the flag stands for a finished build.
            c.adaptDelayBuilt = true;
        }

        // Builds the remaining transmit blocks once. In this file ResetTxChain is the caller; the
        // per-frame seams of these blocks go straight to them without a check, so a chain reset
        // has to come before the first frame. The equaliser must already hold its curve of
        // construction at that point, because the postfilter takes the gains here and a later call
        // returns before reaching that line.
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
            // Separate from adaptDelayBuilt, since the estimator is built and reset through its
            // own seam.
            c.built = true;
        }
    }

    const SubbandSpectrum* AdaptDelayProcess(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        BuildAdaptDelay(e);
        // The estimator also reads the canceller's reference noise per part, so it depends on
        // state that another block of the chain owns. The caller has to go on with the returned
        // spectrum, not with the `ref` it passed in, or the later blocks would miss the delay that
        // was chosen.
        return e.tx.chain.adaptDelay.Process(e, mic, ref, e.tx.chain.ec.spkPartNoise);
    }

    void RescueShadowFilters(SbacpEngine& e, const SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        // The spectra are read-only here, while the canceller's seam takes `mic` as writable. The
        // shadow filters belong before the canceller, as otherwise they could be fed a spectrum it
        // has already changed.
        e.tx.chain.rescue.RunShadowFilters(e, mic, ref);
    }

    void EchoCancellerProcess(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        e.tx.chain.ec.Process(e, mic, ref);
    }

    void EchoCancellerBypass(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref)
    {
        // The bypass is a call into the same canceller object, not a skipped call, so the
        // canceller still receives the spectra of the frame. The driver picks one of the two
        // entries.
        e.tx.chain.ec.ProcessBypass(e, mic, ref);
    }

    // Takes no spectra: the decision rests on what RunShadowFilters and the other blocks left in
    // the engine, so it has to follow them within the frame.
    void RescueDecide(SbacpEngine& e) { e.tx.chain.rescue.Decide(e); }

    // The part energies are kept by the canceller itself; the driver runs the noise trackers.
    void BandStatistics(SbacpEngine&, const SubbandSpectrum&, const SubbandSpectrum&) {}

    void DualToneUpdate(SbacpEngine& e, const SubbandSpectrum& ref)
    {
        // The result goes into the shared transmit state, not just into the detector, and
        // ProbeDualTone reads it from there. Just the reference spectrum is examined, so tones
        // picked up by the microphone alone play no part.
        e.tx.dualToneDetected = e.tx.chain.dualTone.Process(ref);
    }

    void EchoCancellerUpdateMeasures(SbacpEngine& e, Byte delayChange)
    {
        // The changed flag belongs to the frame in which the estimator ran. With the estimator
        // off it would otherwise stay raised and clear the taps again in every later frame.
        if (!e.tx.enable[ADAPT_DELAY_ENABLE])
        {
            // Both copies have to go. The parameter was passed by value, so clearing the shared
            // flag alone would still hand a raised flag to the canceller in this frame, and
            // clearing the parameter alone would bring it back in the next one.
            e.adaptDelay.delayChange = 0;
            delayChange = 0;
        }
        e.tx.chain.ec.UpdateMeasures(e, delayChange);
    }

    void Postfilter(SbacpEngine& e, SubbandSpectrum& mic, const SubbandSpectrum& ref, Byte farEndActive)
    {
        // The namespace is needed: a plain Postfilter(...) would find this function itself and
        // recurse without end.
        TxBlocks::Postfilter(e, mic, ref, farEndActive);
    }

    void ResetAdaptDelay(SbacpEngine& e)
    {
        // The build has to precede the reset, since a restart may be the first call to reach the
        // estimator. Two objects are involved here: chain.adaptDelay is the estimator with its
        // filters, e.adaptDelay the shared settings and results.
        BuildAdaptDelay(e);
        e.tx.chain.adaptDelay.Reset();
        // The freeze command froze the estimator together with the canceller; a restart
        // releases both, or the estimator would stay frozen with no sign of it.
        e.adaptDelay.freeze = 0;
    }

    void ResetTxChain(SbacpEngine& e)
    {
        // The first restart also builds the blocks; later ones just reset them, so whatever
        // Construct alone sets up survives. The delay estimator is left to ResetAdaptDelay.
        BuildTxChain(e);
        TxChain& c = e.tx.chain;
        // The canceller and the rescue detector are reset with the band count in force at this
        // moment. The other blocks take no count.
        const int nb = e.tx.numBands;
        c.dualTone.Reset();
        c.rescue.Reset(nb);
        c.ec.Reset(nb);
        c.talk.Reset();
        c.speech.Reset();
        c.post.Reset();
    }

    // ---- probe writers. Power arrays are shown relative to the full-scale subband power
    // (c_InvRefPower); names ending in ".dB2" hold linear power ratios.

    void ProbeTxParts(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const EchoCanceller& ec = e.tx.chain.ec;
        const int nb = e.tx.numBands;
        // Part arrays have c_NumParts entries whatever the band limit, while the two noise spectra
        // at the end have one value per band and stop at numBands.
        p.WriteFloatsScaled(p.NextIndex(), ec.spkPartEnergy, c_NumParts, 1, c_InvRefPower, "SpkPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), ec.micPartEnergy, c_NumParts, 1, c_InvRefPower, "MicPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), ec.outPartEnergy, c_NumParts, 1, c_InvRefPower, "OutPartEnergy");
        // The level the 4-8 kHz part must exceed to count as in use.
        p.WriteFloat(p.NextIndex(), ec.fullBandSpkMean * 1e-5f * c_InvRefPower, "SpkPartEnergyThr_4000Hz");
        p.WriteInt(p.NextIndex(), ec.partsInUse, "SpkNumParts");
        p.WriteFloatsScaled(p.NextIndex(), e.tx.bandStats.reference.P, nb, 1, c_InvRefPower, "SpkNoisePSD");
        p.WriteFloatsScaled(p.NextIndex(), e.tx.bandStats.microphone.P, nb, 1, c_InvRefPower, "OutNoisePSD");
    }

    void ProbeAdaptDelay(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const AdaptDelayEstimator& a = e.tx.chain.adaptDelay;
        // Only the sections searched at the current range; [s][5] arrays are contiguous.
        const int ns = std::clamp(e.adaptDelay.numSections, 1, AdaptDelayEstimator::c_Sections);
        // The section count was clamped first: 0 sections would still give one, and a count above
        // c_Sections would otherwise read past the arrays. With 3 sections nsp is 15, and the
        // value of section s, part k stands at s * 5 + k, so section 2, part 1 is entry 11.
        const int nsp = ns * 5;
        // The microphone has one set of five parts, shared by the sections; the reference and both
        // filter outputs have a set for each section.
        p.WriteFloatsScaled(p.NextIndex(), a.micPart, 5, 1, c_InvRefPower, "AD_MicPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), &a.spkPart[0][0], nsp, 1, c_InvRefPower, "AD_SpkPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), &a.backPart[0][0], nsp, 1, c_InvRefPower, "AD_BackPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), &a.forePart[0][0], nsp, 1, c_InvRefPower, "AD_ForePartEnergy");
        // From here on the values are ratios, so the reference power must not be applied to them.
        p.WriteFloats(p.NextIndex(), &a.backPartErl[0][0], nsp, 1, "AD_BackPartERL");
        p.WriteFloats(p.NextIndex(), &a.backPartErle[0][0], nsp, 1, "AD_BackPartERLE");
        p.WriteFloats(p.NextIndex(), &a.forePartErle[0][0], nsp, 1, "AD_ForePartERLE");
        p.WriteFloats(p.NextIndex(), a.backErle, ns, 1, "AD_BackERLE.dB2");
        p.WriteFloats(p.NextIndex(), a.foreErle, ns, 1, "AD_ForeERLE.dB2");
        p.WriteFloats(p.NextIndex(), a.backForeRatio, ns, 1, "AD_BackForeRatio.dB2");
        p.WriteFloats(p.NextIndex(), a.foreBackRatio, ns, 1, "AD_ForeBackRatio.dB2");
        p.WriteUint8s(p.NextIndex(), a.doubleTalk, ns, 1, "AD_DoubleTalk");
        p.WriteUint8s(p.NextIndex(), a.backTapsReset, ns, 1, "AD_BackTapsReset");
        p.WriteUint8s(p.NextIndex(), a.foreTapsReset, ns, 1, "AD_ForeTapsReset");
        p.WriteUint8s(p.NextIndex(), a.tapsUpdate, ns, 1, "AD_TapsUpdate");
        p.WriteFloats(p.NextIndex(), a.bestSectionRatio, ns, 1, "AD_BestSectionRatio.dB2");
        p.WriteInt(p.NextIndex(), a.bestSection, "AD_BestSection");
        p.WriteFloat(p.NextIndex(), a.tapsPhaseRatio, "AD_TapsPhaseRatio.dB2");
        p.WriteInt(p.NextIndex(), a.tapsDelay, "AD_TapsDelay");
        // The delay in use comes from the shared state, the taps delay above from the estimator
        // itself, so the two can differ, for instance while an estimate has not been taken over.
        p.WriteInt(p.NextIndex(), e.adaptDelay.delay, "AD_Delay");
        p.WriteFlag(p.NextIndex(), e.adaptDelay.delayUpdate, "AD_DelayUpdate");
    }

    namespace
    {
        // One console probe per band part, named with the part's range in Hz (the first part
        // is labelled from 50 Hz). The labels stay those of the full band under a band limit.
        void WritePerPart(ProbeRegistry& p, const float* v, const char* what)
        {
            // Lower labels in units of 50 Hz: 1, 5 and 80 print as 50, 250 and 4000. The upper
            // label comes from c_PartEdge, so the two tables must be changed together; if
            // c_NumParts grew without a new entry here, the missing one would be 0 and print as 0
            // Hz.
            static constexpr int c_LabelLow[c_NumParts] = {1, 5, 10, 20, 40, 80};
            char name[48];
            for (int k = 0; k < c_NumParts; ++k)
            {
                std::snprintf(name, sizeof name, "%s_%d-%d_Hz.dB2", what, c_LabelLow[k] * 50, c_PartEdge[k] * 50);
                // The name lies in a local buffer that the next pass overwrites, so the pointer is
                // good just for the duration of this call.
                p.WriteFloat(p.NextIndex(), v[k], name);
            }
        }
    }

    // Three forms, with the console tested first: single values per part on the console, where
    // `full` merely adds the step sizes; the ERL and ERLE arrays alone when `full` is off; and the
    // whole set otherwise.
    void ProbeEchoCanceller(SbacpEngine& e, bool full, bool console)
    {
        ProbeRegistry& p = e.probes;
        const EchoCanceller& ec = e.tx.chain.ec;
        if (console)
        {
            // Arrays mean nothing as one min/mean/max: the console shows each part on its own.
            WritePerPart(p, ec.erl, "ERL");
            WritePerPart(p, ec.erle, "ERLE");
            if (full) WritePerPart(p, ec.stepSize, "StepSize");
            return;
        }
        if (!full)
        {
            p.WriteFloats(p.NextIndex(), ec.erl, c_NumParts, 1, "ERL");
            p.WriteFloats(p.NextIndex(), ec.erle, c_NumParts, 1, "ERLE");
            return;
        }
        const int nb = e.tx.numBands;
        // The clamp keeps the index inside the per-microphone arrays. With c_MaxMics at 1 the
        // upper bound is 0, so a steered microphone of 3 or -1 both give 0.
        const int m = std::clamp(e.tx.steeredMic, 0, TxProcessor::c_MaxMics - 1);
        p.WriteFloatsScaled(p.NextIndex(), ec.spkPartNoise, c_NumParts, 1, c_InvRefPower, "SpkPartNoise");
        p.WriteFloatsScaled(p.NextIndex(), ec.outPartNoise, c_NumParts, 1, c_InvRefPower, "OutPartNoise");
        p.WriteFloats(p.NextIndex(), ec.erl, c_NumParts, 1, "ERL");
        p.WriteFloats(p.NextIndex(), ec.erle, c_NumParts, 1, "ERLE");
        // Taken from the shared transmit state, which starts with an ERL of 100 and an ERLE of 1.
        // As linear power ratios these are 20 dB and 0 dB.
        p.WriteFloat(p.NextIndex(), e.tx.fullBandERL[m], "FullBandERL.dB2");
        p.WriteFloat(p.NextIndex(), e.tx.fullBandERLE[m], "FullBandERLE.dB2");
        p.WriteFloats(p.NextIndex(), ec.divergePartRatio, c_NumParts, 1, "DivergePartRatio");
        p.WriteFloat(p.NextIndex(), ec.divergeRatio, "DivergeRatio.dB2");
        p.WriteFlag(p.NextIndex(), ec.divergeFlag, "DivergeFlag");
        p.WriteFlag(p.NextIndex(), ec.lowErlFlag, "LowERL_Flag");
        // One value per band up to numBands, unlike the part arrays around it.
        p.WriteFloatsScaled(p.NextIndex(), ec.spkEnergy, nb, 1, c_InvRefPower, "SpkEnergy");
        p.WriteFloatsScaled(p.NextIndex(), ec.residualEcho, nb, 1, c_InvRefPower, "ResidualEcho");
        p.WriteFloats(p.NextIndex(), ec.stepSize, c_NumParts, 1, "StepSize");
        p.WriteInt(p.NextIndex(), ec.spkHighBand, "SpkHighBand");
    }

    // Writes the same names as the console branch of ProbeEchoCanceller without the step sizes, so
    // calling both for one output would give each name twice.
    void ProbeErlErlePerPart(SbacpEngine& e)
    {
        ProbeRegistry& p = e.probes;
        const EchoCanceller& ec = e.tx.chain.ec;
        WritePerPart(p, ec.erl, "ERL");
        WritePerPart(p, ec.erle, "ERLE");
    }

    void ProbeRescue(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const RescueDetector& r = e.tx.chain.rescue;
        const int m = std::clamp(e.tx.steeredMic, 0, TxProcessor::c_MaxMics - 1);
        // The five energies are scaled to the reference power; the ERL and the ratios after them
        // are already relative and are written as they are.
        p.WriteFloatsScaled(p.NextIndex(), r.echoPeak, c_NumParts, 1, c_InvRefPower, "EchoPeakPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.backPart, c_NumParts, 1, c_InvRefPower, "BackPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.forePart, c_NumParts, 1, c_InvRefPower, "ForePartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.micPart, c_NumParts, 1, c_InvRefPower, "MicShadowPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.rescuePart, c_NumParts, 1, c_InvRefPower, "RescuePartEnergy");
        p.WriteFloats(p.NextIndex(), r.backPartErl, c_NumParts, 1, "BackPartERL");
        p.WriteFloats(p.NextIndex(), r.rescuePartRatio, c_NumParts, 1, "RescuePartRatio");
        p.WriteUint8s(p.NextIndex(), r.rescuePartFlag, c_NumParts, 1, "RescuePartFlag");
        p.WriteInt(p.NextIndex(), r.numParts, "RescueNumParts");
        p.WriteInt(p.NextIndex(), r.highBand, "RescueHighBand");
        p.WriteFloat(p.NextIndex(), r.backErle, "BackERLE.dB2");
        p.WriteFloat(p.NextIndex(), r.foreErle, "ForeERLE.dB2");
        p.WriteFloat(p.NextIndex(), r.backForeRatio, "BackForeRatio.dB2");
        p.WriteFloat(p.NextIndex(), r.foreBackRatio, "ForeBackRatio.dB2");
        p.WriteFloat(p.NextIndex(), r.rescueRatio, "RescueRatio.dB2");
        p.WriteFlag(p.NextIndex(), r.backDoubleTalk, "BackDoubleTalk");
        p.WriteFlag(p.NextIndex(), r.foreTapsUpdate, "ForeTapsUpdate");
        p.WriteFlag(p.NextIndex(), r.backTapsReset, "BackTapsReset");
        p.WriteFlag(p.NextIndex(), r.foreTapsReset, "ForeTapsReset");
        // The flag comes from the shared transmit state at the steered microphone, while the
        // measures before it come from the detector.
        p.WriteFlag(p.NextIndex(), e.tx.rescueFlag[m], "RescueFlag");
    }

    void ProbeTalkState(SbacpEngine& e, bool console)
    {
        constexpr float c_InvSinePower = 1.0f / 536870912.0f;   // 2^-29, the AGC's power scale
        ProbeRegistry& p = e.probes;
        const TxProcessor& tx = e.tx;
        const TalkStateDetector& t = tx.chain.talk;
        // The measured ratios and the threshold come from the detector, the flags from the shared
        // transmit state, so this probe group shows the decisions next to the values they can be
        // compared with.
        p.WriteFloat(p.NextIndex(), t.coherence, "Coherence.dB2");
        p.WriteFlag(p.NextIndex(), tx.singleTalkDetect, "SingleTalkDetect");
        p.WriteFloat(p.NextIndex(), t.signalDetectRatio, "SignalDetectRatio.dB2");
        p.WriteFloat(p.NextIndex(), t.sadThr, "SAD_Thr.dB2");
        p.WriteFloat(p.NextIndex(), t.spkNoiseRatio, "SpkNoiseRatio.dB2");
        p.WriteFloat(p.NextIndex(), t.resEchoNoiseRatio, "ResEchoNoiseRatio.dB2");
        p.WriteFloat(p.NextIndex(), t.outEchoNoiseRatio, "OutEchoNoiseRatio.dB2");
        p.WriteFlag(p.NextIndex(), tx.speakerDetect, "SpeakerDetect");
        p.WriteFlag(p.NextIndex(), tx.resEchoDetect, "ResEchoDetect");
        p.WriteFlag(p.NextIndex(), tx.doubleTalkDetect, "DoubleTalkDetect");
        p.WriteFlag(p.NextIndex(), tx.signalDetect, "SignalDetect");
        // This power is in the 2^29 scale, not in that of the subband spectra. c_InvRefPower would
        // give a wrong level, whereas this factor makes it comparable with the PeakPower and
        // SpeechPower probes of the AGC.
        p.WriteFloat(p.NextIndex(), tx.chain.post.noisePower * c_InvSinePower, "NoisePower.dB2");
        // A state number has no useful mean on the console.
        if (!console) p.WriteInt(p.NextIndex(), tx.talkState, "TalkState");
    }

    void ProbeSpeechDetector(SbacpEngine& e, bool console)
    {
        ProbeRegistry& p = e.probes;
        // On the console the flag's mean is the percentage of frames with speech.
        p.WriteFlag(p.NextIndex(), e.tx.speechDetected, "SpeechDetect");
        // Skipped on the console, and with it the request for an index. As the last write of the
        // group it leaves the probes before it unaffected.
        if (!console) p.WriteFloat(p.NextIndex(), e.tx.chain.speech.pitchPeriod, "PitchPeriod");
    }

    void ProbeDualTone(SbacpEngine& e, bool)
    {
        // The detector keeps magnitudes, not powers, so it has a scale of its own. Peaks, floor
        // and spectrum share it, which keeps their ratios intact.
        constexpr float c_MagnScale = 2.6488408e-06f;   // 1 / 377523.63
        ProbeRegistry& p = e.probes;
        const DualToneDetector& d = e.tx.chain.dualTone;
        p.WriteFloatsScaled(p.NextIndex(), d.magnitude, 76, 1, c_MagnScale, "DualToneMagn");
        p.WriteFloat(p.NextIndex(), d.peak1 * c_MagnScale, "DualTonePeak1");
        p.WriteFloat(p.NextIndex(), d.peak2 * c_MagnScale, "DualTonePeak2");
        p.WriteFloat(p.NextIndex(), d.floor * c_MagnScale, "DualToneFloor");
        // Bands are 50 Hz apart, so band 14 reads 700 and band 15 reads 750; a frequency between
        // them can't appear.
        p.WriteInt(p.NextIndex(), d.peak1Band * 50, "DualToneFreq1");
        p.WriteInt(p.NextIndex(), d.peak2Band * 50, "DualToneFreq2");
        p.WriteFlag(p.NextIndex(), e.tx.dualToneDetected, "DualTone");
    }
}
