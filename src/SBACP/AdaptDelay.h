#pragma once

// Adaptive reference delay: finds where the echo begins within 0..32 frames and hands the
// transmit chain the reference delayed by that much (on top of the reference delay line's fixed
// delay). The frame driver, the shell and the getters read its delay, range and flags; the
// rest is its processing state (AdaptDelay.cpp).

#include "SBACP/Fft.h"
#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    struct AdaptDelay
    {
        static constexpr int c_Bands = 80;          // bands 2..79 are used
        static constexpr int c_Sections = 8;
        static constexpr int c_Taps = 8;
        static constexpr int c_History = 64;
        static constexpr int c_RingFrames = 33;
        static constexpr int c_RingSize = c_RingFrames * c_NumSubbands;   // complex values
        static constexpr int c_Profile = 36;

        // ---- search range (settings) and results
        int delay = 0;              // AD_Delay, frames 0..32
        int maxDelay = 32;          // largest delay index, frames
        int numSections = 8;
        Byte delayChange = 0;       // the delay changed in the last frame the estimator ran
        Byte delayUpdate = 0;       // the best section could be relied on
        Byte freeze = 0;            // set with the canceller's freeze flag; cleared by a restart

        // Builds the transform and the constants, search range 32 frames, delay 0; then Reset.
        void Construct();
        // Keeps the delay, the ring indices and the search range.
        void Reset();
        // Largest delay index clamped to 0..32; sections 1 below 5, else (value - 1) / 4 + 1.
        void SetSearchRange(int maxDelayFrames);
        // Returns the reference delayed by `delay` frames, valid until the next call.
        const SubbandSpectrum* Process(const SubbandSpectrum& mic, const SubbandSpectrum& ref,
                                       const float* spkPartNoise);

        // ---- processing state
        SubbandSpectrum ring[c_RingFrames];
        int ringWrite = 0, ringRead = 0;            // complex samples, multiples of 160
        Complex history[c_Bands][c_History];
        int historyIndex = 0;
        Complex back[c_Sections][c_Bands][c_Taps];
        Complex fore[c_Sections][c_Bands][c_Taps];
        Complex pending[c_Sections][c_Bands];
        float sectionPower[c_Sections][c_Bands];
        float micPart[5];
        float spkPart[c_Sections][5], backPart[c_Sections][5], forePart[c_Sections][5];
        float smoothRef[c_Sections][5], smoothMic[c_Sections][5];
        float backPartErl[c_Sections][5];
        float echoPeak[c_Sections][5];
        float backPartErle[c_Sections][5], forePartErle[c_Sections][5];
        float backErle[c_Sections], foreErle[c_Sections], backForeRatio[c_Sections], foreBackRatio[c_Sections];
        Byte doubleTalk[c_Sections], backTapsReset[c_Sections], foreTapsReset[c_Sections], tapsUpdate[c_Sections];
        float bestSectionRatio[c_Sections];
        int bestSection = 0;
        float profile[c_Profile];
        float tapsPhaseRatio = 1;
        int tapsDelay = 0;
        int increaseHysteresis = 0;

        float a8 = 0, a2 = 0, erlFall = 0, erlRise = 0, peakDecay = 0;
        C_RealFFT fft;
        Complex work[c_Bands], samples[c_Bands];
    };
}
