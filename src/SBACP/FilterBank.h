#pragma once

#include "SBACP/Fft.h"
#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    // A twice-oversampled DFT filter bank, hop 160, 960-tap low-delay prototype
    // (g_BankPrototype, natural order, indexed directly). Each bank owns its transform plan and
    // its scratch block: banks of different engines share no writable state.
    class C_AnalysisBank
    {
    public:
        C_AnalysisBank() = default;
        C_AnalysisBank(const C_AnalysisBank&) = delete;
        C_AnalysisBank& operator=(const C_AnalysisBank&) = delete;

        // Gain 1, filter state and history 0, block pointers in storage order.
        void Init();
        // Filter state and history 0; gain and block order stay.
        void Reset();
        // One frame (160 samples, read only) into one spectrum.
        void Process(SubbandSpectrum& out, const float* in);

        float GetGain() const { return m_gain; }
        void SetGain(float linear) { m_gain = linear; }

        // Measurement switch (not): false leaves out the conditioning filter and
        // its 0.9865 factor, so the bank alone can be measured. Default true.
        void SetConditioning(bool on) { m_conditioning = on; }

    private:
        float m_gain = 1.0f;
        float m_y1 = 0.0f, m_x1 = 0.0f, m_x2 = 0.0f;
        alignas(32) float m_history[960] = {};
        float* m_block[6] = {};
        bool m_conditioning = true;
        alignas(32) float m_window[960] = {};    // the prototype reversed in time: m_window[a] = T[959 - a]
        alignas(32) float m_fold[320] = {};      // scratch: folded block
        C_RealFFT m_fft;
    };

    class C_SynthesisBank
    {
    public:
        C_SynthesisBank() = default;
        C_SynthesisBank(const C_SynthesisBank&) = delete;
        C_SynthesisBank& operator=(const C_SynthesisBank&) = delete;

        void Init();
        void Reset();
        // One spectrum (used as work space: overwritten) into one frame of 160 samples.
        void Process(float* out, SubbandSpectrum& in);

        // Measurement switch (not): false leaves out the output filter.
        void SetOutputFilter(bool on) { m_outputFilter = on; }

    private:
        float m_h1 = 0.0f, m_l1 = 0.0f, m_l2 = 0.0f, m_m1 = 0.0f, m_m2 = 0.0f;
        alignas(32) float m_acc[960] = {};
        float* m_block[6] = {};
        bool m_outputFilter = true;
        alignas(32) float m_y[320] = {};         // scratch: inverse-transformed block
        C_RealFFT m_fft;
    };
}
