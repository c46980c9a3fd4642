#pragma once

// The stream the driver hands to pjmedia: it opens a stream of the wrapped sound factory with
// the same parameters, and its two callbacks run the voice chain around pjmedia's own
// callbacks. Both callbacks may arrive on one thread or on two; what they share is atomic
// or locked.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include <pjmedia-audiodev/audiodev_imp.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Exceptions.h"
#include "PjsAudioDev/LevelCtrlLink.h"
#include "PjsAudioDev/Recorder.h"
#include "PjsAudioDev/SingleUsage.h"
#include "PjsAudioDev/StreamFlowStat.h"
#include "PjsAudioDev/VoiceChain.h"
#include "Utils/ThreadWait.h"

namespace PjsAudioDev
{
    class FactoryDriver;

    class AudioStream : public pjmedia_aud_stream, boost::noncopyable
    {
    public:
        struct ErrData
        {
            std::int32_t m_code;
            std::string m_text;
        };
        using Err = ESS::BaseExceptionT<ErrData>;

        AudioStream(FactoryDriver& driver, CvLogV2::Log& parent, pjmedia_aud_dev_factory* origFactory,
                    const pjmedia_aud_param& param, pjmedia_aud_rec_cb recCb, pjmedia_aud_play_cb playCb,
                    void* userData);
        ~AudioStream();

        static AudioStream& Cast(void* s);
        static const pjmedia_aud_stream_op& StreamOp();

        // The stream operations (engine thread).
        pj_status_t GetParam(pjmedia_aud_param* param);
        pj_status_t GetCap(pjmedia_aud_dev_cap cap, void* value);
        pj_status_t SetCap(pjmedia_aud_dev_cap cap, const void* value);
        pj_status_t Start();
        pj_status_t Stop();
        pj_status_t Destroy();
        // Stops a running stream and destroys the wrapped one; the first step of deletion,
        // while the driver still lists the stream.
        void Shutdown();

        // The callbacks (audio threads).
        pj_status_t ProcessCapture(pjmedia_frame* frame);
        pj_status_t ProcessPlayback(pjmedia_frame* frame);

        static SampleFrame ToRawFrame(pjmedia_frame* frame);
        CvLogV2::Log& Log() { return m_log; }
        bool HasAec() const { return m_aec != nullptr; }
        bool CaptureOpened() const { return m_captureOpened; }
        const RecorderHost* Recorder() const { return m_recHost.get(); }

    private:
        class InstaMute
        {
        public:
            explicit InstaMute(AudioStream& owner);
            void ProcessFrame(SampleFrame& frame);

        private:
            void LogState();

            AudioStream& m_owner;
            bool m_muted;
            std::int32_t m_frameCounter = 0;
        };

        const pjmedia_aud_stream_op& OrigOp() const;
        PjDrvCtrlProfileMutexed::Ptr DrvProfile() const;
        void CorrectMicGain(int delta, int minLevel);
        SampleFrame ProcessFrameProlog(pjmedia_frame* frame, bool capture);
        void RememberWorkThread();
        void WaitWorkThread(std::int32_t timeoutMs);
        std::int32_t CallNumber() const;
        void StopWrapped(bool logStop);

        FactoryDriver& m_driver;
        // The engine's level control for the audio threads (never the driver's weak reference).
        const std::shared_ptr<LevelCtrlLink> m_levelCtrl;
        CvLogV2::Log m_log;
        pjmedia_aud_stream* m_pOrigStream = nullptr;
        std::unique_ptr<pjmedia_aud_param> m_param;
        boost::function<void()> m_micIssueFn;
        std::atomic<bool> m_lastAgcActive{false};
        pjmedia_aud_rec_cb m_recCb;
        pjmedia_aud_play_cb m_playCb;
        void* m_userData;
        std::unique_ptr<IAec> m_aec;
        std::unique_ptr<IStreamNoiseCanceller> m_noiseCanceller;
        SingleUsage m_captureUsage;
        SingleUsage m_playbackUsage;
        std::atomic<std::int32_t> m_running{0};
        struct WorkThread
        {
            std::mutex mutex;
            std::atomic<std::int32_t> mark{0};
            boost::optional<std::uint32_t> id;
            Platform::ThreadEnd end;   // waited for: the id may be a later thread's by then
        } m_workThread;
        std::atomic<std::int32_t> m_refusedWhileStopped{0};
        std::unique_ptr<StreamFlowStatImpl> m_playbackStat;
        std::unique_ptr<StreamFlowStatImpl> m_captureStat;
        std::unique_ptr<StreamFlowStat> m_flowStat;
        std::atomic<bool> m_synchronized{false};
        std::unique_ptr<RecorderHost> m_recHost;
        std::int32_t m_micWatchdogLimit = 0;
        std::unique_ptr<IStreamMicLevel> m_micLevel;
        std::unique_ptr<InstaMute> m_instaMute;
        bool m_captureOpened = false;
        bool m_dummyCapture = false;
    };
}
