/*
 * Renders test sound one frame at a time: white or pink noise, one or two sines, a frequency sweep
 * or alternating pulses. A setter picks the kind through SwitchKind and turns levels, frequencies
 * and times into per-sample or per-frame values. NextFrame then steps the on/off cadence, and
 * writes either silence or the chosen signal. Oscillator phases, filter memories and counters live
 * in members between calls, so the signal continues across frame borders. Setters and NextFrame
 * share these members without locking, so calls must not overlap.
 */
#include "SBACP/TestSignalGenerator.h"

#include "SBACP/SbacpDefs.h"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace SBACP
{
    namespace
    {
        constexpr float c_TwoPi = 6.2831855f;

        // Linear congruential step modulo 65536; the unsigned arithmetic makes the overflow well
        // defined. The odd increment lets a zero state start the sequence: 0 gives 15467, then
        // 15262.
        inline std::int16_t NextNoise(std::int16_t s)
        {
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(s) * 31321u + 15467u));
        }

        inline void WrapPhase(float& p)
        {
            // One subtraction is enough because frequencies are clamped to half the sample rate,
            // so a step never exceeds pi.
            if (p > c_TwoPi) p -= c_TwoPi;
        }
    }

    TestSignalGenerator::TestSignalGenerator(int fs, int F)
        : m_F(F), m_whiteCount(F), m_pinkCount(F), m_toneFs(float(fs)), m_toneCount(F), m_dualFs(float(fs)),
          m_dualCount(F), m_sweepFs(float(fs)), m_sweepCount(F), m_pulseFs(float(fs)), m_pulseF(F),
          m_frameMs(float(F) * 1000.0f / float(fs)), m_fs(fs), m_frameSize(F)
    {
    }

    float TestSignalGenerator::LevelToAmplitude(float db)
    {
        return std::pow(10.0f, std::clamp(db, -120.0f, 0.0f) / 20.0f);
    }

    int TestSignalGenerator::RoundHalfUp(float x)
    {
        // Adding in double keeps a value just under one half, such as 0.49999997f, from rounding
        // up to 1. Halves go upward: 2.5 gives 3 and -2.5 gives -2.
        return ClampToInt(std::floor(double(x) + 0.5));
    }

    void TestSignalGenerator::SetOff()
    {
        m_kind = Off;
        m_onFrames = 1;
        m_offFrames = 0;
        m_on = 1;
        m_cadence = 0;
    }

    void TestSignalGenerator::SwitchKind(int kind)
    {
        // Setting the same kind again keeps phase, noise state and filter memory, so a level or
        // frequency change does not restart the signal. Only a change of kind clears the new
        // kind's state.
        if (kind == m_kind) return;
        m_kind = kind;
        switch (kind)
        {
        case White: m_whiteAmp = 0; m_whiteState = 0; break;
        case Pink:
            m_pinkAmp = 0;
            m_pinkState = 0;
            std::fill(std::begin(m_b), std::end(m_b), 0.0f);
            break;
        case Tone: m_toneAmp = m_toneW = m_tonePhase = 0; break;
        case DualTone: m_A1 = m_A2 = m_w1 = m_w2 = m_p1 = m_p2 = 0; break;
        case Sweep:
            m_sweepAmp = m_sweepW = m_sweepPhase = m_ws = m_we = 0;
            m_sweepLength = m_sweepLog = 0;
            break;
        case Pulse: m_pulseAmp = 0; m_pulsePeriod = m_pulseCounter = 0; break;
        default: break;
        }
    }

    void TestSignalGenerator::SetCadence(float onMs, float offMs)
    {
        // With 10 ms frames, 25 ms becomes 3 frames. An off time under half a frame rounds to 0,
        // which NextFrame treats as continuous sound.
        m_onFrames = std::max(1, RoundHalfUp(onMs / m_frameMs));
        m_offFrames = std::max(0, RoundHalfUp(offMs / m_frameMs));
    }

    void TestSignalGenerator::SetWhite(float db, float onMs, float offMs)
    {
        SwitchKind(White);
        // There is no 32768 factor as in the tones, because the noise state already spans the
        // 16-bit range.
        m_whiteAmp = LevelToAmplitude(db) * 1.226f;
        SetCadence(onMs, offMs);
    }

    void TestSignalGenerator::SetPink(float db, float onMs, float offMs)
    {
        SwitchKind(Pink);
        m_pinkAmp = LevelToAmplitude(db) * 0.3976404f;
        SetCadence(onMs, offMs);
    }

    void TestSignalGenerator::SetTone(float db, float f, float onMs, float offMs)
    {
        SwitchKind(Tone);
        m_toneAmp = LevelToAmplitude(db) * 32768.0f;
        // Radians per sample: 1000 Hz at a 16000 Hz rate gives about 0.393.
        m_toneW = c_TwoPi * std::clamp(f, 0.0f, m_toneFs / 2) / m_toneFs;
        SetCadence(onMs, offMs);
    }

    void TestSignalGenerator::SetDualTone(float db1, float db2, float f1, float f2, float onMs, float offMs)
    {
        SwitchKind(DualTone);
        m_A1 = LevelToAmplitude(db1) * 32768.0f;
        m_A2 = LevelToAmplitude(db2) * 32768.0f;
        m_w1 = c_TwoPi * std::clamp(f1, 0.0f, m_dualFs / 2) / m_dualFs;
        m_w2 = c_TwoPi * std::clamp(f2, 0.0f, m_dualFs / 2) / m_dualFs;
        SetCadence(onMs, offMs);
    }

    void TestSignalGenerator::SetSweep(float db, float startHz, float endHz, float durationS, bool logarithmic,
                                       float onMs, float offMs)
    {
        SwitchKind(Sweep);
        m_sweepAmp = LevelToAmplitude(db) * 32768.0f;
        // The 1 Hz minimum keeps the ratio in the logarithmic sweep finite, and the end is clamped
        // to no less than the start, so a sweep never runs downward.
        const float start = std::clamp(startHz, 1.0f, m_sweepFs / 2);
        const float end = std::clamp(endHz, start, m_sweepFs / 2);
        m_ws = c_TwoPi * start / m_sweepFs;
        m_we = c_TwoPi * end / m_sweepFs;
        m_sweepW = m_ws;
        m_sweepLength = ClampToInt(double(m_sweepFs) * std::max(durationS, 1.0f), 1);
        m_sweepLog = logarithmic ? 1 : 0;
        SetCadence(onMs, offMs);
    }

    void TestSignalGenerator::SetPulse(float db, float periodMs)
    {
        SwitchKind(Pulse);
        m_pulseAmp = LevelToAmplitude(db) * 32768.0f;
        // The period is counted in whole frames: 100 ms at 16000 Hz with 160-sample frames gives
        // 10.
        m_pulsePeriod = std::max(1, RoundHalfUp(periodMs * 0.001f * m_pulseFs / float(m_pulseF)));
    }

    void TestSignalGenerator::NextFrame(float* out)
    {
        const int F = m_frameSize;
        // The state is read before the counters move, so a switch takes effect on the next frame.
        // With 3 on and 2 off frames, three frames sound, two are silent, and the cycle repeats.
        const bool on = m_on != 0;
        if (!on)
        {
            if (++m_cadence >= m_offFrames)
            {
                m_on = 1;
                m_cadence = 0;
            }
        }
        else if (m_offFrames > 0)
        {
            if (++m_cadence >= m_onFrames)
            {
                m_on = 0;
                m_cadence = 0;
            }
        }

        if (!on || m_kind == Off)
        {
            std::fill(out, out + F, 0.0f);
            // Returning here freezes phases and counters during a pause, so the signal resumes
            // where it stopped.
            return;
        }
        switch (m_kind)
        {
        case White:
            for (int n = 0; n < F; ++n)
            {
                m_whiteState = NextNoise(m_whiteState);
                out[n] = m_whiteAmp * static_cast<float>(m_whiteState);
            }
            break;
        case Pink:
            for (int n = 0; n < F; ++n)
            {
                m_pinkState = NextNoise(m_pinkState);
                const float v = static_cast<float>(m_pinkState);
                float* b = m_b;
                // Each of b[0] to b[5] is an independent one-pole filter of the same white sample;
                // their sum approximates a pink spectrum.
                b[1] = 0.99332f * b[1] + 0.0750759f * v;
                b[0] = 0.99886f * b[0] + 0.0555179f * v;
                b[2] = 0.969f * b[2] + 0.153852f * v;
                b[3] = 0.8665f * b[3] + 0.3104856f * v;
                b[4] = 0.55f * b[4] + 0.5329522f * v;
                b[5] = -0.7616f * b[5] - 0.016898f * v;
                out[n] = m_pinkAmp * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * v);
                // Stored after the output is formed, so b[6] contributes the previous sample.
                b[6] = 0.115926f * v;
            }
            break;
        case Tone:
            for (int n = 0; n < F; ++n)
            {
                m_tonePhase += m_toneW;
                out[n] = m_toneAmp * std::sin(m_tonePhase);
                WrapPhase(m_tonePhase);
            }
            break;
        case DualTone:
            for (int n = 0; n < F; ++n)
            {
                m_p1 += m_w1;
                m_p2 += m_w2;
                out[n] = m_A2 * std::sin(m_p2) + m_A1 * std::sin(m_p1);
                WrapPhase(m_p1);
                WrapPhase(m_p2);
            }
            break;
        case Sweep:
        {
            float s;
            // The logarithmic step is refreshed once per frame from the current frequency, so
            // growth is linear within a frame and geometric across frames. A tenfold range over
            // 100 frames needs a factor of 10^0.01, about 1.0233, so each sample adds 0.0233 *
            // m_sweepW / F.
            if (m_sweepLog)
                s = (std::pow(10.0f, std::log10(m_we / m_ws) / float(m_sweepLength / F)) - 1.0f) * m_sweepW / float(F);
            else
                s = (m_we - m_ws) / float(m_sweepLength);
            for (int n = 0; n < F; ++n)
            {
                m_sweepPhase += m_sweepW;
                out[n] = m_sweepAmp * std::sin(m_sweepPhase);
                WrapPhase(m_sweepPhase);
                m_sweepW += s;
                // At the end frequency the sweep starts over while the phase runs on, avoiding a
                // jump in the waveform. Equal start and end give a steady tone.
                if (!(m_sweepW < m_we)) m_sweepW = m_ws;
            }
            break;
        }
        case Pulse:
            std::fill(out, out + F, 0.0f);
            ++m_pulseCounter;
            // Starting from a zero counter with a period of 10, frame 10 carries the positive
            // pulse and frame 20 the negative one.
            if (m_pulseCounter == m_pulsePeriod) out[0] = m_pulseAmp;
            if (m_pulseCounter == 2 * m_pulsePeriod)
            {
                out[0] = -m_pulseAmp;
                m_pulseCounter = 0;
            }
            break;
        default: std::fill(out, out + F, 0.0f); break;
        }
    }
}
