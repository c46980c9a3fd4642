/*
 * Declares the object through which an audio pipeline drives the echo canceller one frame at a
 * time: received frames go to ProcessRxFrame, microphone frames to ProcessTxFrame, and the getters
 * report the resulting state. The working state sits in a privately owned engine that is known
 * here by name only, so code including this header does not depend on the engine's layout. The
 * identity strings and fixed sizes are answered inline without touching the engine.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "SBACP/SbacpDefs.h"

namespace SBACP
{
    // A declaration is enough, since only a pointer and references to the engine appear here. It
    // also means that the constructor and destructor have to be defined where the type is
    // complete.
    class SbacpEngine;

    // The public wrapper of the engine, as the audio device pipeline uses it.
    // One thread at a time per object; objects are independent of each other.
    class C_SBACP
    {
    public:
        static constexpr const char* c_Version = "01.24Z";
        static constexpr const char* c_Date = "12/13/13";
        static constexpr const char* c_ProdID = "SBACP_16kHz_10ms";
        static constexpr const char* c_Platform = "Win32-Float";

        C_SBACP();
        ~C_SBACP();
        // Copying is ruled out because each object owns its engine. With the copy operations
        // declared, no move is generated either, so m_engine stays set for the object's whole life
        // and the methods use it without a check.
        C_SBACP(const C_SBACP&) = delete;
        C_SBACP& operator=(const C_SBACP&) = delete;

        int GetSampleRate() const { return c_SampleRate; }
        void SetProbeMode(int mode);
        void SetProbeConsolePeriod(int milliseconds);
        void ProcessRxFrame(float* in, float* out);
        void ProbeTick();
        void ProcessTxFrame(float* const* mics, float* out);
        void Restart();

        const char* GetVer() const { return c_Version; }
        const char* GetDate() const { return c_Date; }
        const char* GetProdID() const { return c_ProdID; }
        const char* GetPlatform() const { return c_Platform; }
        int GetFrameSize() const { return c_FrameSize; }
        int GetAudioDelay() const;
        int GetAudioDelayMin() const;
        int GetAudioDelayMax() const;
        Byte GetDelayChange() const;
        Byte GetDelayUpdate() const;
        int GetNumberOfMics() const;
        float GetMicGain_dB() const;
        float GetMicLevel_dB() const;
        float GetSpkLevel_dB() const;
        float GetVolume_dB() const;
        float GetTxAGC_Ref_dB() const;
        float GetTxNoiseMax_dB() const;
        float GetTxAGC_SpeechLevel_dB() const;
        float GetFullBandERL_dB() const;
        float GetFullBandERLE_dB() const;
        Byte GetEnable(int index) const;
        Byte GetFreeze() const;
        int GetForgetDecRatio() const;
        int GetBandLimitMode() const;
        bool GetSignalDetect() const;
        bool GetSpeakerDetect() const;
        Byte GetSpeechDetect() const;
        int GetTestMode() const;
        int GetPingFreq1() const;
        int GetPingFreq2() const;
        int GetPingDelayMin() const;
        int GetPingDelayMax() const;
        int GetPingDelay() const;
        Byte GetPingDetect() const;
        Byte GetPingTimeout() const;
        float GetClockSkewDelta() const;
        Byte GetClockSkewUpdate() const;
        int GetMicDelayLineDepth() const;
        int GetSpkDelayLineDepth() const;
        int GetMicDelayLineDepthMax() const { return 31; }
        int GetProbeMode() const;

        // Additions of this implementation: run one command line of the shell,
        // and the hooks for the shell's messages (default: standard output) and for probe errors
        // (default: standard error).
        void ExecuteCommand(const std::string& line);
        void SetPrintHook(std::function<void(const char*)> hook);
        void SetProbeErrorHook(std::function<void(const std::string&)> hook);

        // The reference is valid only as long as this object lives. Changes made through it act on
        // the same engine that the methods above use.
        SbacpEngine& Engine() { return *m_engine; }
        const SbacpEngine& Engine() const { return *m_engine; }

    private:
        std::unique_ptr<SbacpEngine> m_engine;
    };
}
