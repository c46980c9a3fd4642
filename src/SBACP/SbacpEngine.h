#pragma once

#include <memory>
#include <vector>

#include "SBACP/AdaptDelay.h"
#include "SBACP/CommandShell.h"
#include "SBACP/FilterBank.h"
#include "SBACP/Probes.h"
#include "SBACP/SbacpBlocks.h"
#include "SBACP/SbacpDefs.h"
#include "SBACP/TestSignalGenerator.h"

namespace SBACP
{
    // The engine object: every block of the library, the two delay lines and the
    // frame drivers. Unlike the original, the reference ring, the subband work buffers, the probe
    // registry and the print buffer belong to the engine, so any number of engines may live in
    // one process without disturbing each other (still one thread at a time per engine).
    class SbacpEngine
    {
    public:
        static constexpr int c_RefRingSize = 30720;     // 192 frames
        static constexpr int c_MicRingSize = 5120;      // 32 frames
        static constexpr int c_MaxFixedDelay = 25600;
        static constexpr int c_MaxMics = TxProcessor::c_MaxMics;

        enum Injection
        {
            InjectOff = 0,
            InjectTx = 1,
            InjectRx = 2,
            InjectMic = 3,
            InjectSpk = 4,
        };

        SbacpEngine();
        ~SbacpEngine();
        SbacpEngine(const SbacpEngine&) = delete;
        SbacpEngine& operator=(const SbacpEngine&) = delete;

        void Restart();
        // `in` is modified in place (injection, mute, dither); `out` may be `in`.
        void ProcessRxFrame(float* in, float* out);
        // mics[i]: frame of microphone i (the steered one is overwritten by a "mic" injection).
        void ProcessTxFrame(float* const* mics, float* out);
        void ProbeTick();

        // Library-internal controls.
        void SetMicGainDb(float db);
        float GetMicGainDb() const;
        // maxTotalDelay < 0: not given.
        void SetDelayRange(int fixedDelaySamples, int maxTotalDelay = -1);
        void SetBandLimitMode(int mode);
        void SetTestMode(int mode);
        void SetProbeMode(int mode);
        void SetProbeConsolePeriodMs(int ms) { consolePeriod = ms / 10; }

        int TotalDelay() const;         // fixed + adaptive x 160 when ADAPT_DELAY_ENABLE
        int MaxTotalDelay() const;

        // ---- parts, in processing order (all public: the blocks and the shell work on them)
        Printer printer;
        CommandTable commands;
        std::int16_t dither = 12345;
        RxLimiter rx;
        AdaptDelay adaptDelay;
        int fixedDelay = 0;
        int refRead = 0, refWrite = 0, refDepth = 0;
        Ping ping;
        ClockSkew clockSkew;
        TxProcessor tx;
        std::vector<float> micRing[c_MaxMics];
        int micRead = 0, micWrite = 0, micDepth = 0;
        // Frames dropped because the microphone ring was full (kept by restart), and whether the
        // present run of overruns was already reported.
        int micOverruns = 0;
        bool micOverrunReported = false;
        C_AnalysisBank micBank;
        C_AnalysisBank refBank;
        C_SynthesisBank synthesis;
        PeakMeter micPeak, spkPeak;
        int bandLimitMode = 0;
        int probeMode = 0;
        int consoleCounter = 0;
        int consolePeriod = 100;
        int testMode = 0;
        std::unique_ptr<TestSignalGenerator> generator;
        int injection = InjectOff;

        // Formerly process-wide, now per engine.
        std::vector<float> refRing;
        SubbandSpectrum micSpectrum[c_MaxMics];
        SubbandSpectrum refSpectrum;
        ProbeRegistry probes;

    private:
        void WriteReference(const float* frame);
        void ConsumeReference();
        void ProbeEngine(bool console);
        std::vector<float> m_zeroMic;
    };

    void RegisterEngineCommands(SbacpEngine& engine);
}
