/*
 * Runs one 10 ms frame at a time through two halves joined by ring buffers. ProcessRxFrame shapes
 * the speaker signal and queues it as echo reference; ProcessTxFrame queues the microphones, pairs
 * the oldest queued frame with the oldest reference, and takes the steered channel through
 * analysis, delay alignment, echo cancelling, postfilter and synthesis. The halves also share the
 * state in tx, whose latest measures feed the receive loss. Setters and commands change this
 * shared state, and ProbeTick reports it.
 */
#include "SBACP/SbacpEngine.h"

#include <algorithm>
#include <cmath>

#include "SBACP/BlockProbes.h"

namespace SBACP
{
    namespace
    {
        constexpr int c_F = c_FrameSize;
        void Zero(float* p) { std::fill(p, p + c_F, 0.0f); }
        void ZeroSpectrum(SubbandSpectrum& s) { std::fill(s.Floats(), s.Floats() + 2 * c_NumSubbands, 0.0f); }
    }

    SbacpEngine::SbacpEngine() : commands(40, printer), refRing(c_RefRingSize, 0.0f), probes(printer)
    {
        // 2. dither 12345 (member initialiser); 3. receive path and delay estimator.
        rx.Construct();
        adaptDelay.Construct();
        // 4. reference delay line (the ring is cleared by the initialiser).
        // 5. ping, clock skew, transmit processor.
        ping.Construct();
        clockSkew.Construct();
        tx.Construct();
        // 6. microphone ring.
        for (auto& r : micRing) r.assign(c_MicRingSize, 0.0f);
        m_zeroMic.assign(c_F, 0.0f);
        // 7. banks: both analysis banks before the synthesis bank.
        micBank.Init();
        refBank.Init();
        synthesis.Init();
        // 8. peak meters.
        micPeak.Init();
        spkPeak.Init();
        // 9. test-signal generator.
        generator = std::make_unique<TestSignalGenerator>(c_SampleRate, c_F);
        // 10. probe mode 0, console period 100 frames (member initialisers); 11. restart.
        Restart();
        // 12. band limit.
        SetBandLimitMode(0);
        // 13. the 27 commands.
        RegisterEngineCommands(*this);
    }

    SbacpEngine::~SbacpEngine() = default;

    void SbacpEngine::Restart()
    {
        rx.Reset();
        rx.ResetProcessing();
        adaptDelay.Reset();
        std::fill(refRing.begin(), refRing.end(), 0.0f);
        refRead = 0;
        refDepth = 0;
        fixedDelay = std::clamp(fixedDelay, 0, c_MaxFixedDelay);
        // The write index starts fixedDelay samples ahead of the read index, and that gap is the
        // delay: with 320, the first two frames read are silence. The clamp has to come first.
        refWrite = fixedDelay % c_RefRingSize;
        for (auto& r : micRing) std::fill(r.begin(), r.end(), 0.0f);
        micRead = micWrite = micDepth = 0;
        micOverrunReported = false;
        ping.Reset();
        clockSkew.Reset();
        ping.ResetProcessing();
        clockSkew.ResetProcessing();
        tx.Reset();
        refBank.Reset();
        micBank.Reset();
        synthesis.Reset();
        micPeak.Reset();
        spkPeak.Reset();
        // Set directly, not through SetTestMode, so the generator and the injection point have to
        // be switched off here as well.
        testMode = 0;
        generator->SetOff();
        injection = InjectOff;
        consoleCounter = 0;
    }

    // Fixed samples plus the estimate in frames: 320 + 3 * 160 = 800. ProcessTxFrame uses it to
    // look up the loss and the gate at the echo's delay.
    int SbacpEngine::TotalDelay() const
    {
        return fixedDelay + (tx.enable[ADAPT_DELAY_ENABLE] ? adaptDelay.delay * c_F : 0);
    }

    int SbacpEngine::MaxTotalDelay() const
    {
        return fixedDelay + (tx.enable[ADAPT_DELAY_ENABLE] ? adaptDelay.maxDelay * c_F : 0);
    }

    // ---- receive frame

    void SbacpEngine::ProcessRxFrame(float* in, float* out)
    {
        // Runs before the mute, so RX_MUTE_ENABLE silences a signal injected here too, while one
        // injected at the speaker below is not affected.
        if (injection == InjectRx) generator->NextFrame(in);
        if (tx.enable[RX_MUTE_ENABLE]) Zero(in);
        for (int n = 0; n < c_F; ++n)
        {
            dither = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(dither) * 31321u + 15467u));
            // The product can reach 32768 * 166515, beyond 32 bits, hence the 64-bit step.
            // Dividing by 2^32 gives noise of about +-1.27 against a full scale of 32768. It is
            // added after the mute, so a muted input still carries it.
            in[n] += static_cast<float>(static_cast<double>(static_cast<std::int64_t>(dither) * 166515) / 4294967296.0);
        }
        if (testMode != 2 && testMode != 3 && tx.enable[RX_LIMITER_ENABLE])
        {
            float loss = 0.0f;
            if (tx.enable[RX_LOSS_ENABLE])
            {
                const int m = tx.steeredMic;
                // A sum in dB in which a negative AGC gain counts as 0. With margin and volume 0,
                // power ratios 0.1 and 0.01 (-10 and -20 dB) and a gain of 6 dB, it is 0 - 0 + 30
                // - 6 = 24 dB.
                loss = rx.GetHowlingMarginDb() - rx.GetVolumeDb() -
                       (PowerToDb(tx.fullBandERL[m]) + PowerToDb(tx.fullBandERLE[m])) -
                       std::max(0.0f, tx.agc.GetOutputGainDb());
            }
            rx.SetRxLossDb(loss);
            const Byte farEndOverride = (tx.talkState == 1 || tx.talkState == 3) && !tx.enable[AEC_ENABLE];
            rx.Process(out, in, farEndOverride);
        }
        else if (out != in)
        {
            // Skipped for in-place calls, where out already holds the samples and std::copy may
            // not be given a range that starts at its own destination.
            std::copy(in, in + c_F, out);
        }
        if (injection == InjectSpk) generator->NextFrame(out);
        if (testMode == 5) ping.MarkPlayed(out);
        spkPeak.Measure(out);
        // The reference is taken after injection and processing but before the mutes below, so
        // tests 12 to 14 silence the output without changing what the canceller receives.
        WriteReference(out);
        if ((testMode == 12 && !rx.speechActivity) || (testMode == 13 && !tx.speakerDetect) ||
            (testMode == 14 && !tx.dualToneDetected))
            Zero(out);
    }

    void SbacpEngine::WriteReference(const float* frame)
    {
        // The write index need not lie on a frame boundary, since fixedDelay is a sample count, so
        // a frame may wrap. With 60 samples left before the end, 60 go there, 100 go to the start,
        // and the index ends at 100.
        const int first = std::min(c_F, c_RefRingSize - refWrite);
        std::copy(frame, frame + first, refRing.data() + refWrite);
        std::copy(frame + first, frame + c_F, refRing.data());
        refWrite += c_F;
        if (refWrite >= c_RefRingSize) refWrite -= c_RefRingSize;
        ++refDepth;
    }

    void SbacpEngine::ConsumeReference()
    {
        // The read index moves in whole frames from 0, so it is reset instead of wrapped, and a
        // frame can be read as one contiguous block. This relies on the ring holding a whole
        // number of frames.
        refRead += c_F;
        if (refRead >= c_RefRingSize) refRead = 0;
        --refDepth;
    }

    // ---- transmit frame

    void SbacpEngine::ProcessTxFrame(float* const* mics, float* out)
    {
        // With 0 microphones (the "nmic" command allows it) the one microphone slot carries
        // silence, so both delay lines keep their alignment.
        const int nMics = std::max(tx.numMics, 1);
        auto micIn = [&](int i) -> float* { return tx.numMics > 0 && mics ? mics[i] : m_zeroMic.data(); };
        const int steered = std::clamp(tx.steeredMic, 0, nMics - 1);

        if (injection == InjectMic && tx.numMics > 0) generator->NextFrame(micIn(steered));
        // A full ring (transmit ahead of receive, or the receive side stalled): drop the oldest
        // queued frame, so that the read index stays on the oldest frame the ring still holds
        // instead of being overtaken by the write index. Reported once per run of overruns.
        if (micDepth >= c_MicRingSize / c_F)
        {
            micRead += c_F;
            if (micRead >= c_MicRingSize) micRead = 0;
            --micDepth;
            ++micOverruns;
            if (!micOverrunReported)
                printer.Warning("Mic delay line overrun: oldest frame dropped (overruns %d)", micOverruns);
            micOverrunReported = true;
        }
        for (int i = 0; i < nMics; ++i)
        {
            const float* f = micIn(i);
            std::copy(f, f + c_F, micRing[i].data() + micWrite);
        }
        ++micDepth;
        micWrite += c_F;
        if (micWrite >= c_MicRingSize) micWrite = 0;

        // 1. Nothing to align with yet.
        if (refDepth == 0)
        {
            // The microphone frame stays queued, so it can be paired with a reference that arrives
            // later instead of being lost.
            Zero(out);
            return;
        }
        // 2. Oldest queued microphone frame.
        micOverrunReported = false;
        const int read = micRead;
        micRead += c_F;
        if (micRead >= c_MicRingSize) micRead = 0;
        --micDepth;
        float* micFrame[c_MaxMics];
        for (int i = 0; i < nMics; ++i) micFrame[i] = micRing[i].data() + read;
        float* mic = micFrame[steered];
        const float* refFrame = refRing.data() + refRead;

        // 3. Test modes that bypass the pipeline.
        switch (testMode)
        {
        case 1:
        case 3:
            std::copy(mic, mic + c_F, out);
            // The bypass paths also use up one reference frame before they return; otherwise
            // refDepth would keep growing and the pairing would drift.
            ConsumeReference();
            return;
        case 4:
            for (int n = 0; n < c_F; ++n) out[n] = mic[n] + refFrame[n];
            ConsumeReference();
            return;
        case 5:
            ping.StartCheck();
            if (ping.Detect(mic)) std::copy(mic, mic + c_F, out);
            else Zero(out);
            ConsumeReference();
            return;
        default: break;
        }

        // 4. Microphone peak and clipping.
        micPeak.Measure(mic);
        // The limit of -0.5 dB is a peak of about 30935 (0.944 * 32768); above that the frame
        // counts as clipped.
        tx.micClip = AmplitudeToDb(micPeak.peak * (1.0f / 32768.0f)) > -0.5f;

        // 5. Analysis of the microphones, then of the reference.
        for (int i = 0; i < nMics; ++i) micBank.Process(micSpectrum[i], micFrame[i]);
        refBank.Process(refSpectrum, refFrame);
        ConsumeReference();
        SubbandSpectrum& micSpec = micSpectrum[steered];

        // 6. Adaptive reference delay.
        const SubbandSpectrum* ref = &refSpectrum;
        TxChain& chain = tx.chain;
        // From here on ref may point at data held by the estimator, so later steps read through it
        // and must not write to it.
        if (tx.enable[ADAPT_DELAY_ENABLE]) ref = adaptDelay.Process(micSpec, refSpectrum, chain.ec.spkPartNoise);

        // 7. Clock skew.
        if (testMode == 6)
        {
            clockSkew.Process(micSpec);
            clockSkew.active = 1;
        }
        else if (clockSkew.active)
        {
            // The active flag remembers that the test ran, so the tone is stopped once, on the
            // first frame to get here after mode 6 ends.
            generator->SetOff();
            clockSkew.active = 0;
        }

        // 8.-10. Shadow filters, canceller, rescue decision.
        if (tx.enable[RESCUE_ENABLE]) chain.rescue.RunShadowFilters(*this, micSpec, *ref);
        if (tx.enable[AEC_ENABLE]) chain.ec.Process(*this, micSpec, *ref);
        else if (tx.enable[POSTFILTER_ENABLE]) chain.ec.ProcessBypass(*this, micSpec, *ref);
        // Decide comes after the shadow filters and the canceller have both seen this frame. With
        // rescue disabled the flag is cleared, so that a stale one does not reach later readers
        // such as test mode 10.
        if (tx.enable[RESCUE_ENABLE]) chain.rescue.Decide(*this);
        else tx.rescueFlag[steered] = 0;

        // 11. The reference back at its level before the RX loss.
        if (tx.enable[RX_LIMITER_ENABLE] && tx.enable[RX_LOSS_ENABLE])
        {
            // This has to follow the canceller, which needs the reference as it was played, loss
            // included. L = -6 dB gives g = 10^0.3, about 2.
            const float L = rx.LossAtDelayDb(TotalDelay());
            // Copied before scaling, because writing through ref would alter the estimator's own
            // data.
            if (ref != &refSpectrum) refSpectrum = *ref;
            const float g = std::pow(10.0f, -L / 20.0f);
            float* r = refSpectrum.Floats();
            for (int i = 0; i < 2 * c_NumSubbands; ++i) r[i] *= g;
            ref = &refSpectrum;
        }

        // 12. Band statistics (the dual tone, then the noise trackers), then the canceller's
        // measures. The delay's changed flag belongs to the frame in which the estimator ran:
        // with the estimator off it would otherwise stay raised and clear the taps again in
        // every later frame.
        chain.bandStats.Update(micSpec, *ref, tx.enable[DUALTONE_DET_ENABLE] != 0, tx.freeze, tx.dualToneDetected);
        if (!tx.enable[ADAPT_DELAY_ENABLE]) adaptDelay.delayChange = 0;
        chain.ec.UpdateMeasures(*this, adaptDelay.delayChange);

        // 13. Postfilter stage.
        Byte farEndActive = 1;
        if (!tx.enable[AEC_ENABLE] && tx.enable[RX_LOSS_ENABLE]) farEndActive = rx.GateAtDelay(TotalDelay());
        TxBlocks::Postfilter(*this, micSpec, *ref, farEndActive);

        // 14. Test modes that mute the transmit spectrum.
        bool mute = false;
        // Each of these modes lets the signal through just while its flag is set, so a detector
        // can be checked by ear. Clearing the spectrum instead of the output keeps the synthesis
        // bank running in step.
        switch (testMode)
        {
        case 7: mute = !tx.signalDetect; break;
        case 8: mute = !tx.speechDetected; break;
        case 10: mute = !tx.rescueFlag[steered]; break;
        case 11: mute = !tx.resEchoDetect; break;
        case 15: mute = !adaptDelay.delayUpdate; break;
        case 16: mute = !tx.singleTalkDetect; break;
        case 17: mute = !tx.doubleTalkDetect; break;
        default: break;
        }
        if (mute) ZeroSpectrum(micSpec);

        // 15. Synthesis.
        synthesis.Process(out, micSpec);

        // The mute takes precedence: a signal injected at tx is not added while it is on.
        if (tx.enable[TX_MUTE_ENABLE]) Zero(out);
        else if (injection == InjectTx) generator->NextFrame(out);
    }

    // ---- settings

    void SbacpEngine::SetMicGainDb(float db)
    {
        micBank.SetGain(std::pow(10.0f, std::clamp(db, -20.0f, 20.0f) / 20.0f));
    }

    float SbacpEngine::GetMicGainDb() const { return AmplitudeToDb(micBank.GetGain()); }

    void SbacpEngine::SetDelayRange(int fixed, int maxTotal)
    {
        fixedDelay = std::clamp(fixed, 0, c_MaxFixedDelay);
        refWrite = (fixedDelay + refRead) % c_RefRingSize;
        // A negative maximum leaves the search range alone, as does a disabled estimator. The
        // division drops a part frame: fixed 200 and maximum 1100 give 900 / 160 = 5 frames.
        if (maxTotal >= 0 && tx.enable[ADAPT_DELAY_ENABLE]) adaptDelay.SetSearchRange((maxTotal - fixedDelay) / c_F);
    }

    void SbacpEngine::SetBandLimitMode(int mode)
    {
        // Number of 50 Hz bands per mode: 70 reach 3500 Hz, 80 reach 4000 Hz. Mode 3 asks for 280,
        // which the limit of 160 turns into the full 8000 Hz of this sample rate.
        static const int bands[5] = {160, 70, 140, 280, 80};
        bandLimitMode = mode >= 0 && mode <= 4 ? mode : 0;
        tx.numBands = std::min(bands[bandLimitMode], 160);
    }

    void SbacpEngine::SetTestMode(int mode)
    {
        if (testMode == 0 && mode == 5)
        {
            // 20 ms on and 980 ms off make one burst per second at the speaker. The test signals
            // are loaded on a change from mode 0 only.
            generator->SetDualTone(-10.0f, -10.0f, float(ping.GetFreq1()), float(ping.GetFreq2()), 20.0f, 980.0f);
            injection = InjectSpk;
        }
        else if (testMode == 0 && mode == 6)
        {
            generator->SetTone(0.0f, float(clockSkew.bin * 50), 100.0f, 0.0f);
            injection = InjectSpk;
        }
        else if (testMode == 5 && mode == 0)
        {
            generator->SetOff();
            injection = InjectOff;
        }
        testMode = mode;
    }

    void SbacpEngine::SetProbeMode(int mode)
    {
        if (mode == probeMode) return;
        probeMode = mode;
        probes.ModeChanged();
    }

    // ---- probes

    void SbacpEngine::ProbeEngine(bool console)
    {
        probes.WriteFloat(probes.NextIndex(), micPeak.peak * (1.0f / 32768.0f), "MicPeakLevel.dB1");
        if (!console) probes.WriteFlag(probes.NextIndex(), tx.micClip, "MicClipDetect");
        probes.WriteFloat(probes.NextIndex(), spkPeak.peak * (1.0f / 32768.0f), "SpkPeakLevel.dB1");
        probes.WriteInt(probes.NextIndex(), micDepth, "MicDelayLineDepth");
        probes.WriteInt(probes.NextIndex(), refDepth, "SpkDelayLineDepth");
    }

    void SbacpEngine::ProbeTick()
    {
        probes.FrameStart();
        const int format = probes.GetFormat();
        if (format == ProbeNone) return;
        const Byte* en = tx.enable;
        if (format != ProbeConsole)
        {
            // File formats ignore probeMode and call the blocks in this fixed order. Which blocks
            // take part follows the enable flags and the test mode, so changing one of them can
            // change the fields of a record.
            BlockProbes::ProbeTxParts(*this, false);
            ProbeEngine(false);
            if (en[ADAPT_DELAY_ENABLE]) BlockProbes::ProbeAdaptDelay(*this, false);
            BlockProbes::ProbeEchoCanceller(*this, en[AEC_ENABLE] != 0, false);
            if (en[RESCUE_ENABLE]) BlockProbes::ProbeRescue(*this, false);
            if (en[POSTFILTER_ENABLE]) BlockProbes::ProbeTalkState(*this, false);
            if (en[SPEECH_DET_ENABLE]) BlockProbes::ProbeSpeechDetector(*this, false);
            if (en[TX_AGC_ENABLE]) BlockProbes::ProbeTxAgc(*this, false);
            if (en[DUALTONE_DET_ENABLE]) BlockProbes::ProbeDualTone(*this, false);
            if (en[RX_LIMITER_ENABLE]) BlockProbes::ProbeRxPath(*this, false);
            if (testMode == 5) BlockProbes::ProbePing(*this, false);
            if (testMode == 6) BlockProbes::ProbeClockSkew(*this, false);
            return;
        }
        switch (probeMode)
        {
        case 1: ProbeEngine(true); break;
        case 2: BlockProbes::ProbeErlErlePerPart(*this); break;
        case 3:
            if (en[AEC_ENABLE]) BlockProbes::ProbeEchoCanceller(*this, true, true);
            break;
        case 4:
            if (en[RESCUE_ENABLE]) BlockProbes::ProbeRescue(*this, true);
            break;
        case 6:
            if (en[POSTFILTER_ENABLE]) BlockProbes::ProbeTalkState(*this, true);
            break;
        case 7:
            if (en[SPEECH_DET_ENABLE]) BlockProbes::ProbeSpeechDetector(*this, true);
            if (en[TX_AGC_ENABLE]) BlockProbes::ProbeTxAgc(*this, true);
            break;
        case 8:
            if (en[DUALTONE_DET_ENABLE]) BlockProbes::ProbeDualTone(*this, true);
            break;
        case 9:
            if (en[RX_LIMITER_ENABLE]) BlockProbes::ProbeRxPath(*this, true);
            break;
        case 10:
            if (testMode == 5) BlockProbes::ProbePing(*this, true);
            break;
        case 11:
            if (testMode == 6) BlockProbes::ProbeClockSkew(*this, true);
            break;
        case 12:
            if (en[ADAPT_DELAY_ENABLE]) BlockProbes::ProbeAdaptDelay(*this, true);
            break;
        default: return;
        }
        const int written = probes.Count();
        // A selected block that is disabled writes nothing, and then the period counter stands
        // still.
        if (written == 0) return;
        // Values are collected in each frame but printed once per period: 100 frames of 10 ms make
        // one second. The statistics are reset after printing, so that each printout covers its
        // own period.
        if (++consoleCounter >= consolePeriod)
        {
            consoleCounter = 0;
            for (int i = 0; i < written; ++i) probes.Print(i);
            printer.Emit("\n");
            probes.ResetStats();
        }
    }
}
