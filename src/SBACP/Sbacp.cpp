/*
 * Implements the public wrapper by handing calls to the one engine that the object creates in its
 * constructor. Frames, commands and hooks pass straight through, while the getters read engine
 * state as the last call left it and at most change its form: linear peaks and power ratios into
 * dB, frames into samples, hangover counters into yes or no. No state is kept here besides the
 * engine pointer, and nothing is locked, so calls on one object must not overlap.
 */
#include "SBACP/Sbacp.h"

#include "SBACP/SbacpEngine.h"

namespace SBACP
{
    C_SBACP::C_SBACP() : m_engine(std::make_unique<SbacpEngine>()) {}
    // Defaulted here and not in the header, because unique_ptr needs the complete SbacpEngine type
    // to delete it.
    C_SBACP::~C_SBACP() = default;

    void C_SBACP::SetProbeMode(int mode) { m_engine->SetProbeMode(mode); }
    void C_SBACP::SetProbeConsolePeriod(int ms) { m_engine->SetProbeConsolePeriodMs(ms); }
    void C_SBACP::ProcessRxFrame(float* in, float* out) { m_engine->ProcessRxFrame(in, out); }
    void C_SBACP::ProbeTick() { m_engine->ProbeTick(); }
    void C_SBACP::ProcessTxFrame(float* const* mics, float* out) { m_engine->ProcessTxFrame(mics, out); }
    void C_SBACP::Restart() { m_engine->Restart(); }

    int C_SBACP::GetAudioDelay() const { return m_engine->TotalDelay(); }
    int C_SBACP::GetAudioDelayMin() const { return m_engine->fixedDelay; }
    int C_SBACP::GetAudioDelayMax() const { return m_engine->MaxTotalDelay(); }
    Byte C_SBACP::GetDelayChange() const { return m_engine->adaptDelay.delayChange; }
    Byte C_SBACP::GetDelayUpdate() const { return m_engine->adaptDelay.delayUpdate; }
    int C_SBACP::GetNumberOfMics() const { return m_engine->tx.numMics; }
    float C_SBACP::GetMicGain_dB() const { return m_engine->GetMicGainDb(); }
    // The peak is in 16-bit sample units; scaling by 1/32768 puts full scale at 0 dB, so a peak of
    // 16384 reads about -6 dB.
    float C_SBACP::GetMicLevel_dB() const { return AmplitudeToDb(m_engine->micPeak.peak * (1.0f / 32768.0f)); }
    float C_SBACP::GetSpkLevel_dB() const { return AmplitudeToDb(m_engine->spkPeak.peak * (1.0f / 32768.0f)); }
    float C_SBACP::GetVolume_dB() const { return m_engine->rx.GetVolumeDb(); }
    float C_SBACP::GetTxAGC_Ref_dB() const { return m_engine->tx.agc.GetReferenceDb(); }
    float C_SBACP::GetTxNoiseMax_dB() const { return m_engine->tx.agc.GetNoiseLimitDb(); }
    float C_SBACP::GetTxAGC_SpeechLevel_dB() const { return m_engine->tx.agc.GetSpeechLevelDb(); }
    // The full-band values are kept per microphone, and the one reported belongs to the microphone
    // currently steered to. They are power ratios, hence PowerToDb.
    float C_SBACP::GetFullBandERL_dB() const { return PowerToDb(m_engine->tx.fullBandERL[m_engine->tx.steeredMic]); }
    float C_SBACP::GetFullBandERLE_dB() const { return PowerToDb(m_engine->tx.fullBandERLE[m_engine->tx.steeredMic]); }
    Byte C_SBACP::GetEnable(int index) const { return m_engine->tx.GetEnable(index); }
    Byte C_SBACP::GetFreeze() const { return m_engine->tx.freeze; }
    int C_SBACP::GetForgetDecRatio() const { return m_engine->tx.forgetPeriod; }
    int C_SBACP::GetBandLimitMode() const { return m_engine->bandLimitMode; }
    // This getter and the next report the hangover counters, not the flags signalDetect and
    // speakerDetect of the same object.
    bool C_SBACP::GetSignalDetect() const { return m_engine->tx.signalHangover > 0; }
    bool C_SBACP::GetSpeakerDetect() const { return m_engine->tx.speakerHangover > 0; }
    Byte C_SBACP::GetSpeechDetect() const { return m_engine->tx.speechDetected; }
    int C_SBACP::GetTestMode() const { return m_engine->testMode; }
    int C_SBACP::GetPingFreq1() const { return m_engine->ping.GetFreq1(); }
    int C_SBACP::GetPingFreq2() const { return m_engine->ping.GetFreq2(); }
    // Ping delays are held in frames and reported in samples: the default maximum of 160 frames
    // becomes 25600 samples.
    int C_SBACP::GetPingDelayMin() const { return m_engine->ping.minDelay * c_FrameSize; }
    int C_SBACP::GetPingDelayMax() const { return m_engine->ping.maxDelay * c_FrameSize; }
    int C_SBACP::GetPingDelay() const { return m_engine->ping.audioDelay * c_FrameSize; }
    Byte C_SBACP::GetPingDetect() const { return m_engine->ping.detect; }
    Byte C_SBACP::GetPingTimeout() const { return m_engine->ping.timeout; }
    float C_SBACP::GetClockSkewDelta() const { return m_engine->clockSkew.delta; }
    Byte C_SBACP::GetClockSkewUpdate() const { return m_engine->clockSkew.update; }
    int C_SBACP::GetMicDelayLineDepth() const { return m_engine->micDepth; }
    int C_SBACP::GetSpkDelayLineDepth() const { return m_engine->refDepth; }
    int C_SBACP::GetProbeMode() const { return m_engine->probeMode; }

    void C_SBACP::ExecuteCommand(const std::string& line) { ExecuteCommandLine(*m_engine, line); }
    void C_SBACP::SetPrintHook(std::function<void(const char*)> hook) { m_engine->printer.SetHook(std::move(hook)); }
    void C_SBACP::SetProbeErrorHook(std::function<void(const std::string&)> hook)
    {
        m_engine->probes.SetErrorHook(std::move(hook));
    }
}
