// The blocks' probe writers: which signals each block shows, under which names and scales.

#include "SBACP/BlockProbes.h"

#include <algorithm>
#include <cstdio>

#include "SBACP/SbacpEngine.h"
#include "SBACP/TxChain.h"

namespace SBACP::BlockProbes
{
    using namespace TxConst;

    namespace
    {
        // 2^29 is 32768^2 / 2, the mean square of a sine with amplitude 32768, so such a sine
        // shows as 1.0 and one at half that amplitude as 0.25.
        constexpr float c_InvSinePower = 1.0f / 536870912.0f;   // 2^-29, the AGC's power scale
    }

    // ---- probe writers. Power arrays are shown relative to the full-scale subband power
    // (c_InvRefPower); names ending in ".dB2" hold linear power ratios.

    void ProbeTxParts(SbacpEngine& e, bool)
    {
        // Each write below asks NextIndex() for its own index, so inserting, removing or
        // reordering a write changes which call a signal gets its index from.
        ProbeRegistry& p = e.probes;
        const EchoCanceller& ec = e.tx.chain.ec;
        const int nb = e.tx.numBands;
        // The part energies are already divided down to a per-band mean by FinishParts, so parts
        // of different width can be compared. "Out" is the smaller of microphone and error power,
        // summed band by band.
        p.WriteFloatsScaled(p.NextIndex(), ec.spkPartEnergy, c_NumParts, 1, c_InvRefPower, "SpkPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), ec.micPartEnergy, c_NumParts, 1, c_InvRefPower, "MicPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), ec.outPartEnergy, c_NumParts, 1, c_InvRefPower, "OutPartEnergy");
        // The level the 4-8 kHz part must exceed to count as in use.
        p.WriteFloat(p.NextIndex(), ec.fullBandSpkMean * 1e-5f * c_InvRefPower, "SpkPartEnergyThr_4000Hz");
        // Holds 5 or 6: TrackErlErle drops the top part from the count when its reference energy
        // is too low.
        p.WriteInt(p.NextIndex(), ec.partsInUse, "SpkNumParts");
        // The noise arrays hold one value per band, not per part, so their length follows the
        // current band count nb.
        p.WriteFloatsScaled(p.NextIndex(), e.tx.chain.bandStats.reference.P, nb, 1, c_InvRefPower, "SpkNoisePSD");
        // This is the same microphone noise array that the echo canceller sums into outPartNoise.
        p.WriteFloatsScaled(p.NextIndex(), e.tx.chain.bandStats.microphone.P, nb, 1, c_InvRefPower, "OutNoisePSD");
    }

    // Writes three shapes of data: five values for the microphone, ns * 5 values for each
    // section-and-part table, and ns values for each per-section result. Scalars for the chosen
    // section and delay come last.
    void ProbeAdaptDelay(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const AdaptDelay& a = e.adaptDelay;
        // Only the sections searched at the current range; [s][5] arrays are contiguous.
        const int ns = std::clamp(a.numSections, 1, AdaptDelay::c_Sections);
        // The tables are laid out section by section, so part k of section s sits at s * 5 + k.
        // With ns = 3 the first 15 values are written and the rows of the other sections are left
        // out.
        const int nsp = ns * 5;
        p.WriteFloatsScaled(p.NextIndex(), a.micPart, 5, 1, c_InvRefPower, "AD_MicPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), &a.spkPart[0][0], nsp, 1, c_InvRefPower, "AD_SpkPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), &a.backPart[0][0], nsp, 1, c_InvRefPower, "AD_BackPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), &a.forePart[0][0], nsp, 1, c_InvRefPower, "AD_ForePartEnergy");
        // ERL and ERLE are ratios of two powers, so the reference power cancels and they are
        // written without c_InvRefPower.
        p.WriteFloats(p.NextIndex(), &a.backPartErl[0][0], nsp, 1, "AD_BackPartERL");
        p.WriteFloats(p.NextIndex(), &a.backPartErle[0][0], nsp, 1, "AD_BackPartERLE");
        p.WriteFloats(p.NextIndex(), &a.forePartErle[0][0], nsp, 1, "AD_ForePartERLE");
        p.WriteFloats(p.NextIndex(), a.backErle, ns, 1, "AD_BackERLE.dB2");
        p.WriteFloats(p.NextIndex(), a.foreErle, ns, 1, "AD_ForeERLE.dB2");
        p.WriteFloats(p.NextIndex(), a.backForeRatio, ns, 1, "AD_BackForeRatio.dB2");
        p.WriteFloats(p.NextIndex(), a.foreBackRatio, ns, 1, "AD_ForeBackRatio.dB2");
        // The per-section flags are written as byte arrays, with 1 or 0 at the same section
        // position as the ratios above.
        p.WriteUint8s(p.NextIndex(), a.doubleTalk, ns, 1, "AD_DoubleTalk");
        p.WriteUint8s(p.NextIndex(), a.backTapsReset, ns, 1, "AD_BackTapsReset");
        p.WriteUint8s(p.NextIndex(), a.foreTapsReset, ns, 1, "AD_ForeTapsReset");
        p.WriteUint8s(p.NextIndex(), a.tapsUpdate, ns, 1, "AD_TapsUpdate");
        p.WriteFloats(p.NextIndex(), a.bestSectionRatio, ns, 1, "AD_BestSectionRatio.dB2");
        p.WriteInt(p.NextIndex(), a.bestSection, "AD_BestSection");
        p.WriteFloat(p.NextIndex(), a.tapsPhaseRatio, "AD_TapsPhaseRatio.dB2");
        p.WriteInt(p.NextIndex(), a.tapsDelay, "AD_TapsDelay");
        p.WriteInt(p.NextIndex(), a.delay, "AD_Delay");
        p.WriteFlag(p.NextIndex(), a.delayUpdate, "AD_DelayUpdate");
    }

    namespace
    {
        // One console probe per band part, named with the part's range in Hz (the first part
        // is labelled from 50 Hz). The labels stay those of the full band under a band limit.
        void WritePerPart(ProbeRegistry& p, const float* v, const char* what)
        {
            // Lower label edges in units of 50 Hz: part 0 starts at 1 * 50 = 50 Hz and part 1 at 5
            // * 50 = 250 Hz. The table needs one entry for each part, in the order of c_PartEdge.
            static constexpr int c_LabelLow[c_NumParts] = {1, 5, 10, 20, 40, 80};
            char name[48];
            for (int k = 0; k < c_NumParts; ++k)
            {
                // The buffer is overwritten in the next round, so a name is valid only during its
                // WriteFloat call. snprintf cuts a name that would pass 47 characters and still
                // terminates it.
                std::snprintf(name, sizeof name, "%s_%d-%d_Hz.dB2", what, c_LabelLow[k] * 50, c_PartEdge[k] * 50);
                p.WriteFloat(p.NextIndex(), v[k], name);
            }
        }
    }

    // Chooses one of three layouts: scalars per part for the console, two short arrays for the
    // files, or the full set for the files. The first two return early, so a signal added at the
    // end appears only in the full file layout.
    void ProbeEchoCanceller(SbacpEngine& e, bool full, bool console)
    {
        ProbeRegistry& p = e.probes;
        const EchoCanceller& ec = e.tx.chain.ec;
        if (console)
        {
            // Arrays mean nothing as one min/mean/max: the console shows each part on its own.
            WritePerPart(p, ec.erl, "ERL");
            WritePerPart(p, ec.erle, "ERLE");
            // On the console, `full` adds only the step sizes; the noise, divergence and per-band
            // signals are written to files alone.
            if (full) WritePerPart(p, ec.stepSize, "StepSize");
            return;
        }
        if (!full)
        {
            // Both layouts for the files use the plain names "ERL" and "ERLE" for whole arrays,
            // while the console names carry the frequency range of a part.
            p.WriteFloats(p.NextIndex(), ec.erl, c_NumParts, 1, "ERL");
            p.WriteFloats(p.NextIndex(), ec.erle, c_NumParts, 1, "ERLE");
            return;
        }
        const int nb = e.tx.numBands;
        // The steered microphone indexes the per-microphone arrays below, and the clamp keeps that
        // index inside them even if the value is negative or too large.
        const int m = std::clamp(e.tx.steeredMic, 0, TxProcessor::c_MaxMics - 1);
        p.WriteFloatsScaled(p.NextIndex(), ec.spkPartNoise, c_NumParts, 1, c_InvRefPower, "SpkPartNoise");
        p.WriteFloatsScaled(p.NextIndex(), ec.outPartNoise, c_NumParts, 1, c_InvRefPower, "OutPartNoise");
        p.WriteFloats(p.NextIndex(), ec.erl, c_NumParts, 1, "ERL");
        p.WriteFloats(p.NextIndex(), ec.erle, c_NumParts, 1, "ERLE");
        p.WriteFloat(p.NextIndex(), e.tx.fullBandERL[m], "FullBandERL.dB2");
        p.WriteFloat(p.NextIndex(), e.tx.fullBandERLE[m], "FullBandERLE.dB2");
        // Smoothed ratio of error to microphone power for each part. It restarts at 1.0 after a
        // divergence, and DivergeRatio below is the largest of these values.
        p.WriteFloats(p.NextIndex(), ec.divergePartRatio, c_NumParts, 1, "DivergePartRatio");
        p.WriteFloat(p.NextIndex(), ec.divergeRatio, "DivergeRatio.dB2");
        p.WriteFlag(p.NextIndex(), ec.divergeFlag, "DivergeFlag");
        p.WriteFlag(p.NextIndex(), ec.lowErlFlag, "LowERL_Flag");
        p.WriteFloatsScaled(p.NextIndex(), ec.spkEnergy, nb, 1, c_InvRefPower, "SpkEnergy");
        p.WriteFloatsScaled(p.NextIndex(), ec.residualEcho, nb, 1, c_InvRefPower, "ResidualEcho");
        // FinishParts keeps these at 1.0 or below; they are zero only between a reset and the
        // first processed frame.
        p.WriteFloats(p.NextIndex(), ec.stepSize, c_NumParts, 1, "StepSize");
        // One past the highest band whose reference energy counted in the last processed frame,
        // but never below 70 once a frame has been processed.
        p.WriteInt(p.NextIndex(), ec.spkHighBand, "SpkHighBand");
    }

    // Gives the same scalar probes as the console branch of ProbeEchoCanceller without StepSize,
    // under the same names, and needs no mode argument.
    void ProbeErlErlePerPart(SbacpEngine& e)
    {
        ProbeRegistry& p = e.probes;
        const EchoCanceller& ec = e.tx.chain.ec;
        WritePerPart(p, ec.erl, "ERL");
        WritePerPart(p, ec.erle, "ERLE");
    }

    // Shows the detector's part energies first, then the ratios and flags derived for the whole
    // signal. ProbeAdaptDelay shows similar quantities per section under the prefix "AD_", which
    // keeps the two sets of names apart.
    void ProbeRescue(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const RescueDetector& r = e.tx.chain.rescue;
        // Needed only for RescueFlag at the end, which is kept per microphone; the other signals
        // come from the detector itself.
        const int m = std::clamp(e.tx.steeredMic, 0, TxProcessor::c_MaxMics - 1);
        p.WriteFloatsScaled(p.NextIndex(), r.echoPeak, c_NumParts, 1, c_InvRefPower, "EchoPeakPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.backPart, c_NumParts, 1, c_InvRefPower, "BackPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.forePart, c_NumParts, 1, c_InvRefPower, "ForePartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.micPart, c_NumParts, 1, c_InvRefPower, "MicShadowPartEnergy");
        p.WriteFloatsScaled(p.NextIndex(), r.rescuePart, c_NumParts, 1, c_InvRefPower, "RescuePartEnergy");
        p.WriteFloats(p.NextIndex(), r.backPartErl, c_NumParts, 1, "BackPartERL");
        p.WriteFloats(p.NextIndex(), r.rescuePartRatio, c_NumParts, 1, "RescuePartRatio");
        // UpdateMeasures clears these part flags while the detector's foreUntrained is set, so
        // they can read zero although rescuePartRatio is high.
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
        // Read from the transmit processor rather than the detector: UpdateMeasures may take the
        // flag back when it finds a low ERL, and this probe then shows the withdrawn state.
        p.WriteFlag(p.NextIndex(), e.tx.rescueFlag[m], "RescueFlag");
    }

    // Mixes two sources: the ratios and the threshold come from the detector, the decisions from
    // the transmit processor, so a decision can be compared with the values shown beside it.
    void ProbeTalkState(SbacpEngine& e, bool console)
    {
        ProbeRegistry& p = e.probes;
        const TxProcessor& tx = e.tx;
        const TalkStateDetector& t = tx.chain.talk;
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
        // This power uses the 2^-29 scale of the AGC probes, not the subband scale c_InvRefPower,
        // and so can be compared with PeakPower and SpeechPower.
        p.WriteFloat(p.NextIndex(), tx.chain.post.noisePower * c_InvSinePower, "NoisePower.dB2");
        // A state number has no useful mean on the console.
        if (!console) p.WriteInt(p.NextIndex(), tx.talkState, "TalkState");
    }

    void ProbeSpeechDetector(SbacpEngine& e, bool console)
    {
        ProbeRegistry& p = e.probes;
        // On the console the flag's mean is the percentage of frames with speech.
        p.WriteFlag(p.NextIndex(), e.tx.speechDetected, "SpeechDetect");
        // The period is written whether or not speech was detected, so read it together with
        // SpeechDetect.
        if (!console) p.WriteFloat(p.NextIndex(), e.tx.chain.speech.pitchPeriod, "PitchPeriod");
    }

    void ProbeDualTone(SbacpEngine& e, bool)
    {
        // One scale serves the magnitudes, both peaks and the floor, so the peaks can be read
        // directly against the magnitude curve.
        constexpr float c_MagnScale = 2.6488408e-06f;   // 1 / 377523.63
        ProbeRegistry& p = e.probes;
        const DualToneDetector& d = e.tx.chain.bandStats.dualTone;
        p.WriteFloatsScaled(p.NextIndex(), d.magnitude, 76, 1, c_MagnScale, "DualToneMagn");
        p.WriteFloat(p.NextIndex(), d.peak1 * c_MagnScale, "DualTonePeak1");
        p.WriteFloat(p.NextIndex(), d.peak2 * c_MagnScale, "DualTonePeak2");
        p.WriteFloat(p.NextIndex(), d.floor * c_MagnScale, "DualToneFloor");
        // Bands are 50 Hz apart, so band 20 shows as 1000 and the frequencies come in steps of 50
        // Hz.
        p.WriteInt(p.NextIndex(), d.peak1Band * 50, "DualToneFreq1");
        p.WriteInt(p.NextIndex(), d.peak2Band * 50, "DualToneFreq2");
        p.WriteFlag(p.NextIndex(), e.tx.dualToneDetected, "DualTone");
    }

    void ProbeTxAgc(SbacpEngine& e, bool)
    {
        ProbeRegistry& p = e.probes;
        const TxAGC& a = e.tx.agc;
        // Powers are brought to the sine scale, where 2^28 shows as 0.5; the gains below are
        // already plain factors and are written as they are.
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
        // The factor is 1 / 23170.475, the same as for the noise below. 23170.475 is 32768 /
        // sqrt(2), the RMS value of a sine with amplitude 32768, so that sine shows as 1.0.
        p.WriteFloat(p.NextIndex(), r.frameLevel * 4.3158372e-05f, "RxRMS_Level.dB1");
        p.WriteFloat(p.NextIndex(), r.noiseT * (1.0f / 23170.475f), "RxRMS_Noise.dB1");
        // A peak is compared with the largest sample value instead of an RMS value: 16384 shows as
        // 0.5.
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
        // Set when the tone's subband is above the minimum level and the bands two bins away stay
        // below `threshold` times its level.
        p.WriteFlag(p.NextIndex(), c.peakDetect, "ClockSkewPeakDetect");
        // Set only in a frame that ends an averaging period, so it marks when ClockSkewDelta takes
        // a new value.
        p.WriteFlag(p.NextIndex(), c.update, "ClockSkewUpdate");
        // Holds the last result between updates. It is the averaged phase advance divided by pi *
        // bin: 0.0314 rad at bin 10 gives about 0.001.
        p.WriteFloat(p.NextIndex(), c.delta, "ClockSkewDelta");
    }
}
