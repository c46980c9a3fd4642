/*
 * Declares a signal source that holds one active kind of sound together with the running state of
 * every kind. The setters configure it, and each NextFrame call produces the next block and
 * advances that state. All storage is inside the object, so separate generators do not affect each
 * other.
 */
#pragma once

#include <cstdint>

namespace SBACP
{
    // Synthetic frames for the injection points of the engine.
    class TestSignalGenerator
    {
    public:
        enum Kind
        {
            Off = 0,
            White = 1,
            Pink = 2,
            Tone = 3,
            DualTone = 4,
            Sweep = 5,
            Pulse = 6,
        };

        TestSignalGenerator(int fs, int frameSize);

        // Also restores a continuous cadence, and makes any later setter begin from cleared state.
        void SetOff();
        void SetWhite(float levelDb, float onMs, float offMs);
        void SetPink(float levelDb, float onMs, float offMs);
        void SetTone(float levelDb, float freqHz, float onMs, float offMs);
        void SetDualTone(float level1Db, float level2Db, float freq1Hz, float freq2Hz, float onMs, float offMs);
        void SetSweep(float levelDb, float startHz, float endHz, float durationS, bool logarithmic, float onMs,
                      float offMs);
        void SetPulse(float levelDb, float periodMs);

        // One frame (frame size samples).
        void NextFrame(float* out);

        int GetKind() const { return m_kind; }
        int GetOnFrames() const { return m_onFrames; }
        int GetOffFrames() const { return m_offFrames; }
        // Tells the cadence state for the next frame, not whether sound is produced: it is also
        // true after SetOff.
        bool IsOn() const { return m_on != 0; }

    private:
        void SwitchKind(int kind);
        void SetCadence(float onMs, float offMs);
        static float LevelToAmplitude(float db);   // 10^(db/20) for db clamped to -120..0
        static int RoundHalfUp(float x);

        int m_F;
        // white
        int m_whiteCount;
        float m_whiteAmp = 0;
        std::int16_t m_whiteState = 0;
        // pink
        int m_pinkCount;
        float m_pinkAmp = 0;
        std::int16_t m_pinkState = 0;
        // Entries 0 to 5 are recursive filter memories; entry 6 is the scaled previous noise
        // sample.
        float m_b[7] = {};
        // tone
        float m_toneFs;
        int m_toneCount;
        // Step in radians per sample, and a phase kept within one turn between samples.
        float m_toneAmp = 0, m_toneW = 0, m_tonePhase = 0;
        // dual tone
        float m_dualFs;
        int m_dualCount;
        float m_A1 = 0, m_A2 = 0, m_w1 = 0, m_w2 = 0, m_p1 = 0, m_p2 = 0;
        // sweep
        float m_sweepFs;
        int m_sweepCount;
        // m_sweepW is the current step and moves from m_ws toward m_we, all in radians per sample.
        float m_sweepAmp = 0, m_sweepW = 0, m_sweepPhase = 0, m_ws = 0, m_we = 0;
        // Duration of one sweep in samples.
        int m_sweepLength = 0;
        int m_sweepLog = 0;
        // pulse
        float m_pulseFs;
        int m_pulseF;
        float m_pulseAmp = 0;
        int m_pulsePeriod = 0;
        // Frames since the last negative pulse, as one full cycle spans two periods.
        int m_pulseCounter = 0;
        // cadence
        float m_frameMs;
        int m_onFrames = 1;
        int m_offFrames = 0;
        std::uint8_t m_on = 1;
        // Frames already spent in the present on or off stretch; cleared at each switch.
        int m_cadence = 0;
        int m_kind = Off;
        int m_fs;
        int m_frameSize;
    };
}
