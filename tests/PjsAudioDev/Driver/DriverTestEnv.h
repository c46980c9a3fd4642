#pragma once

// What the driver tests share: pjlib and pjmedia's audio subsystem (once per program), the
// scripted system sound factory, pass-through voice-chain stand-ins, a level-control stub,
// and a driver with its profile and a log that keeps every line.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pj/pool.h>
#include <pjlib.h>
#include <pjmedia-audiodev/audiodev.h>

#include "CvLogV2/CvLogTestUtils.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "FakeSoundDev.h"
#include "PjsAudioDev/PjAudioDriver.h"
#include "PjsAudioDev/VoiceChain.h"
#include "Utils/ThreadContext.h"
#include "Utils/WeakRef.h"

namespace DrvTest
{
    // Death tests of a program with threads running (recorder, sound workers): the child
    // starts afresh instead of forking a copy whose other threads are gone.
    class ThreadsafeDeath
    {
    public:
        ThreadsafeDeath() : m_saved(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
        ~ThreadsafeDeath() { GTEST_FLAG_SET(death_test_style, m_saved); }
        ThreadsafeDeath(const ThreadsafeDeath&) = delete;
        ThreadsafeDeath& operator=(const ThreadsafeDeath&) = delete;

    private:
        std::string m_saved;
    };

    inline void EnsurePjmedia()
    {
        static pj_caching_pool cp;
        static bool done = [] {
            pj_init();
            pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
            pjmedia_aud_subsys_init(&cp.factory);
            return true;
        }();
        (void)done;
    }

    // Pass-through canceller; a test may make it report restarts or refuse frames.
    class StandInAec : public PjsAudioDev::IAec
    {
    public:
        explicit StandInAec(std::string kind) : m_kind(std::move(kind)) {}
        bool ProcessSpkFrame(CvDsp::RawFrame<short>&) override
        {
            ++spkFrames;
            if (resetOnNextSpk.exchange(false)) ++resets;
            return true;
        }
        bool ProcessMicFrame(CvDsp::RawFrame<short>&) override
        {
            ++micFrames;
            return micAnswer.load();
        }
        std::uint32_t SamplesPerFrame() const override { return 160; }
        std::uint32_t GetFreq() override { return 16000; }
        std::int32_t ResetCount() override { return resets.load(); }

        const std::string m_kind;
        std::atomic<int> spkFrames{0};
        std::atomic<int> micFrames{0};
        std::atomic<int> resets{0};
        std::atomic<bool> resetOnNextSpk{false};
        std::atomic<bool> micAnswer{true};
    };

    class StandInNc : public PjsAudioDev::IStreamNoiseCanceller
    {
    public:
        bool Start() override { return started = true; }
        void ProcessFrame(PjsAudioDev::SampleFrame&) override {}
        void Stop() override { started = false; }
        std::atomic<bool> started{false};
    };

    // Answers the AGC-active query with what the test sets in its chain; asked, it steps the
    // gain on every captured frame, as a busy AGC would.
    class StandInMicLevel : public PjsAudioDev::IStreamMicLevel
    {
    public:
        StandInMicLevel(const std::atomic<bool>& agcOn, PjsAudioDev::MicGainCorrection correct, bool everyFrame)
            : m_agcOn(agcOn), m_correct(std::move(correct)), m_everyFrame(everyFrame)
        {
        }
        void Process(std::int32_t, PjsAudioDev::SampleFrame&) override
        {
            if (m_everyFrame) m_correct(1, 5);
        }
        bool IsAgcOn() const override { return m_agcOn.load(); }

    private:
        const std::atomic<bool>& m_agcOn;
        PjsAudioDev::MicGainCorrection m_correct;
        bool m_everyFrame;
    };

    class StandInChain : public PjsAudioDev::IVoiceChainFactory
    {
    public:
        std::unique_ptr<PjsAudioDev::IAec> CreateSbacpAec(CvLogV2::Log&, unsigned, std::int32_t maxDelay,
                                                          unsigned) override
        {
            lastMaxDelay = maxDelay;
            auto p = std::make_unique<StandInAec>("SBACP");
            lastAec = p.get();
            return p;
        }
        std::unique_ptr<PjsAudioDev::IAec> CreateWebRtcAec(CvLogV2::Log&, unsigned, unsigned) override
        {
            auto p = std::make_unique<StandInAec>("WebRTC");
            lastAec = p.get();
            return p;
        }
        std::unique_ptr<PjsAudioDev::IStreamNoiseCanceller> CreateNoiseCanceller(unsigned, unsigned) override
        {
            auto p = std::make_unique<StandInNc>();
            lastNc = p.get();
            return p;
        }
        std::unique_ptr<PjsAudioDev::IStreamMicLevel> CreateMicLevel(CvLogV2::Log&, unsigned,
                                                                     const PjsAudioDev::ProfileGetter&,
                                                                     const PjsAudioDev::MicGainCorrection& correct) override
        {
            return std::make_unique<StandInMicLevel>(agcOn, correct, correctEveryFrame);
        }

        std::atomic<bool> agcOn{false};
        StandInAec* lastAec = nullptr;
        StandInNc* lastNc = nullptr;
        std::int32_t lastMaxDelay = -1;
        bool correctEveryFrame = false;
    };

    class LevelCtrlStub : public Pjsua::IAudioLevelCtrl
    {
    public:
        int GetPresetLevel() override { return 0; }
        void SetPresetLevel(int) override {}
        void SetSpeakerLevel(int) override {}
        int GetMicLevel() override { return 0; }
        void SetMicLevelAsync(int level) override
        {
            std::lock_guard lock(mutex);
            micLevels.push_back(level);
        }
        std::vector<int> MicLevels()
        {
            std::lock_guard lock(mutex);
            return micLevels;
        }
        void SetBoostLevel(int) override {}
        void OnAgcCorrection(int, int) override {}
        std::mutex mutex;
        std::vector<int> micLevels;
    };

    struct ProfileOptions
    {
        int aecDelayMs = 320;
        bool useWebRtc = false;
        unsigned rate = 16000;
        bool saveToWave = false;
        bool nc = false;
        bool noCalls = false;
        int stopWaitMs = 30000;
    };

    // One driver over the fake factory, with every log line kept.
    class Harness
    {
    public:
        explicit Harness(const ProfileOptions& o = ProfileOptions())
            : m_dirs([this](CvLogV2::LogDirections& d) { m_mem = CvLogTest::MemDirection(d); }),
              m_log(CvLogV2::GetRootLog(), "DrvTest", CvLogV2::CtorMode::Generator),
              m_ctx([](const Utils::ThreadContext::Fn& fn, int) { fn(); }, true)
        {
            EnsurePjmedia();
            m_log.SetLevel(0xFFFF, true);
            m_profile = boost::make_shared<PjsAudioDev::PjDrvCtrlProfileMutexed>(PjsAudioDev::PjDrvCtrlProfileImpl(
                o.aecDelayMs, 0, o.saveToWave, o.nc, o.useWebRtc, o.rate, [this] { ++micIssues; }, false));
            auto p = m_profile->Lock();
            const bool noCalls = o.noCalls;
            p->SetNoCalls([noCalls] { return noCalls; });
            p->m_workThreadWaitMs = o.stopWaitMs;
            // Made here: a death test's child runs on another thread id than the host's.
            m_ctrlRef = m_ctrlHost->Create<Pjsua::IAudioLevelCtrl*>(&ctrl);
        }

        // The level control goes away: the driver's reference to it is empty from now on.
        void DropLevelCtrl() { m_ctrlHost.reset(); }

        std::unique_ptr<PjsAudioDev::IDriver> Create(std::int32_t in, std::int32_t out,
                                                     boost::filesystem::path dataPath = {})
        {
            PjsAudioDev::DriverInit init{m_log, m_ctrlRef, m_ctx, dataPath,
                                         in, out, m_profile};
            init.m_voiceChain = &chain;
            return PjsAudioDev::CreateDriver(init);
        }

        // Drivers made from now on get this level control instead of the stub.
        void UseLevelCtrl(const Utils::WeakRef<Pjsua::IAudioLevelCtrl*>& ref) { m_ctrlRef = ref; }

        // Lines whose text contains part; read once the audio threads are done.
        std::vector<std::wstring> Lines(const std::wstring& part) const
        {
            std::lock_guard<Platform::MutexRecursive> hold(CvLogV2::GetLogRoot().GetMutex());
            return CvLogTest::Containing(m_mem->texts, part);
        }

        PjsAudioDev::PjDrvCtrlProfile m_profile;
        StandInChain chain;
        LevelCtrlStub ctrl;
        std::atomic<int> micIssues{0};

    private:
        std::shared_ptr<CvLogTest::MemDevice> m_mem;
        CvLogTest::ScopedDirections m_dirs;
        CvLogV2::Log m_log;
        Utils::ThreadContext m_ctx;
        std::unique_ptr<Utils::WeakRefHost> m_ctrlHost = std::make_unique<Utils::WeakRefHost>();
        Utils::WeakRef<Pjsua::IAudioLevelCtrl*> m_ctrlRef;
    };

    // Our own device's global index for a direction, as pjmedia lists it.
    inline int OwnIndex(bool capture)
    {
        const unsigned n = pjmedia_aud_dev_count();
        for (unsigned i = 0; i < n; ++i)
        {
            pjmedia_aud_dev_info info;
            if (pjmedia_aud_dev_get_info(int(i), &info) != PJ_SUCCESS) continue;
            if (std::string(info.driver) == "Tarsel" && (capture ? info.input_count : info.output_count) > 0)
                return int(i);
        }
        return -100;
    }

    // pjmedia's callbacks of the engine side: count frames (and, asked, note when they came),
    // play a value.
    struct EngineSide
    {
        using Clock = std::chrono::steady_clock;

        static pj_status_t Rec(void* ud, pjmedia_frame* f)
        {
            auto* self = static_cast<EngineSide*>(ud);
            ++self->captured;
            if (self->keepFirstSamples)
            {
                std::lock_guard lock(self->timesMutex);
                self->firstSamples.push_back(static_cast<const short*>(f->buf)[0]);
            }
            if (self->keepTimes) self->Note(self->captureTimes);
            return PJ_SUCCESS;
        }
        static pj_status_t Play(void* ud, pjmedia_frame* f)
        {
            auto* self = static_cast<EngineSide*>(ud);
            ++self->played;
            if (self->keepTimes) self->Note(self->playTimes);
            short* s = static_cast<short*>(f->buf);
            for (unsigned i = 0; i < f->size / 2; ++i) s[i] = self->playValue;
            return PJ_SUCCESS;
        }
        void Note(std::vector<Clock::time_point>& v)
        {
            std::lock_guard lock(timesMutex);
            v.push_back(Clock::now());
        }

        // Frames per second over [from, to): the least-squares slope of frame number against
        // time, so that a short stall and its catch-up weigh little.
        double Rate(const std::vector<Clock::time_point>& v, Clock::time_point from, Clock::time_point to)
        {
            std::lock_guard lock(timesMutex);
            std::vector<double> t;
            for (auto p : v)
                if (p >= from && p < to) t.push_back(std::chrono::duration<double>(p - from).count());
            if (t.size() < 2) return 0;
            const double n = double(t.size());
            double st = 0, sk = 0, stt = 0, stk = 0;
            for (std::size_t k = 0; k < t.size(); ++k)
            {
                st += t[k];
                sk += double(k);
                stt += t[k] * t[k];
                stk += t[k] * double(k);
            }
            return (n * stk - st * sk) / (n * stt - st * st);
        }

        std::atomic<int> captured{0};
        std::atomic<int> played{0};
        short playValue = 7;
        bool keepTimes = false;
        // The first sample of every captured frame, when asked.
        bool keepFirstSamples = false;
        std::vector<short> firstSamples;
        std::mutex timesMutex;
        std::vector<Clock::time_point> captureTimes;
        std::vector<Clock::time_point> playTimes;
    };

    // A stream on our devices through pjmedia, as the engine's sound port opens it.
    // Frames of 10 ms unless told otherwise.
    constexpr unsigned c_tenMs = ~0u;

    inline pj_status_t OpenStream(EngineSide& side, pjmedia_aud_stream** out, unsigned rate = 16000,
                                  pjmedia_dir dir = PJMEDIA_DIR_CAPTURE_PLAYBACK, unsigned bits = 16,
                                  unsigned samplesPerFrame = c_tenMs)
    {
        pjmedia_aud_param p;
        const int idx = (dir & PJMEDIA_DIR_CAPTURE) ? OwnIndex(true) : OwnIndex(false);
        pj_status_t st = pjmedia_aud_dev_default_param(idx, &p);
        if (st != PJ_SUCCESS) return st;
        p.dir = dir;
        p.rec_id = (dir & PJMEDIA_DIR_CAPTURE) ? OwnIndex(true) : PJMEDIA_AUD_INVALID_DEV;
        p.play_id = (dir & PJMEDIA_DIR_PLAYBACK) ? OwnIndex(false) : PJMEDIA_AUD_INVALID_DEV;
        p.clock_rate = rate;
        p.samples_per_frame = samplesPerFrame == c_tenMs ? rate / 100 : samplesPerFrame;
        p.bits_per_sample = bits;
        return pjmedia_aud_stream_create(&p, &EngineSide::Rec, &EngineSide::Play, &side, out);
    }
}
