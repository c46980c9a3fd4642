/*
 * Wraps a stream of another sound factory and puts mute, gain control, echo and noise cancelling
 * and recording between it and pjmedia's callbacks. pjmedia calls in through a C function table,
 * the wrapped stream through two entry functions; both find the object with Cast and keep standard
 * exceptions from leaving. The constructor checks the format, builds the chain and opens the
 * wrapped stream, if need be for playback alone. After Start, captured frames are changed in place
 * before pjmedia gets them, while played frames are filled by pjmedia first and then processed.
 * Stop makes the callbacks refuse frames and waits for the worker thread before it stops the
 * wrapped stream. The two directions share the echo canceller, the recorder, the frame statistics
 * and a few atomic flags.
 */
#include "PjsAudioDev/AudioStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <pjmedia/errno.h>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "PjShared/PjsExecApi.h"
#include "PjsAudioDev/AudioParamText.h"
#include "PjsAudioDev/FactoryDriver.h"
#include "Platform/ThreadId.h"
#include "Utils/ThreadWait.h"
#include "Utils/StringUtils.h"

namespace PjsAudioDev
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // Capability requests are chatty: their lines show only where this user tag is on.
        class CapCtrl : public CvLogV2::UserTag
        {
        };
        const CapCtrl& CapCtrlTag()
        {
            static const CapCtrl tag;
            return tag;
        }
        // Made with the process's other static log tags, before main.
        [[maybe_unused]] const CapCtrl& g_capCtrlAtStart = CapCtrlTag();

        // Keeps the low byte of each wide character, so ASCII text passes unchanged and an empty
        // description gives an empty string.
        std::string NarrowErrorText(pj_status_t status)
        {
            const std::wstring w = PjShared::Helpers::ResolveErrorDesc(status);
            std::string s;
            s.reserve(w.size());
            for (wchar_t c : w) s.push_back(static_cast<char>(c));
            return s;
        }

        [[noreturn]] void RaiseErr(std::int32_t code, const std::string& text)
        {
            ESS::RaiseException<AudioStream::Err>(ESS_HERE, L"Err", nullptr, AudioStream::ErrData{code, text});
        }

        // Takes the profile already locked by the caller. With AEC on and AGC off at 16000 the
        // text is "Clock rate: 16000; AEC: AEC; ". AGC without AEC shows as "Off".
        void UpdateStatusText(PjDrvCtrlProfileImpl& p, unsigned clockRate)
        {
            const char* aec = !p.m_aecEnabled ? "Off" : (p.m_agcEnabled ? "AEC + AGC" : "AEC");
            p.m_statusText = fmt::format("Clock rate: {}; AEC: {}; ", clockRate, aec);
        }

        // The steady clock does not jump when the system time is set, so the difference of two
        // readings is a true duration.
        std::int64_t SteadyNs()
        {
            using namespace std::chrono;
            return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
        }

        // The wrapped factory calls these with the stream as user data. No exception may
        // reach it: a failure ends its worker thread like any error status.
        pj_status_t CaptureEntry(void* userData, pjmedia_frame* frame)
        {
            try
            {
                return AudioStream::Cast(userData).ProcessCapture(frame);
            }
            catch (const std::exception&)
            {
                return PJMEDIA_EAUD_SYSERR;
            }
        }

        pj_status_t PlaybackEntry(void* userData, pjmedia_frame* frame)
        {
            try
            {
                return AudioStream::Cast(userData).ProcessPlayback(frame);
            }
            catch (const std::exception&)
            {
                return PJMEDIA_EAUD_SYSERR;
            }
        }

        // Turns exceptions into status codes, because the callers of the operation table are C
        // code and cannot handle them. An Err keeps its own driver code; other standard exceptions
        // become derrUnknown.
        template <class F>
        pj_status_t Guarded(F&& f)
        {
            try
            {
                return f();
            }
            catch (const AudioStream::Err& e)
            {
                return e.Value().m_code;
            }
            catch (const std::exception&)
            {
                return PjShared::derrUnknown;
            }
        }

        pj_status_t tarsel_stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* param)
        {
            return Guarded([&] { return AudioStream::Cast(s).GetParam(param); });
        }
        pj_status_t tarsel_stream_get_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, void* value)
        {
            return Guarded([&] { return AudioStream::Cast(s).GetCap(cap, value); });
        }
        pj_status_t tarsel_stream_set_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, const void* value)
        {
            return Guarded([&] { return AudioStream::Cast(s).SetCap(cap, value); });
        }
        pj_status_t tarsel_stream_start(pjmedia_aud_stream* s)
        {
            return Guarded([&] { return AudioStream::Cast(s).Start(); });
        }
        pj_status_t tarsel_stream_stop(pjmedia_aud_stream* s)
        {
            return Guarded([&] { return AudioStream::Cast(s).Stop(); });
        }
        pj_status_t tarsel_stream_destroy(pjmedia_aud_stream* s)
        {
            return Guarded([&] { return AudioStream::Cast(s).Destroy(); });
        }

        // The initialiser is positional and must follow the field order of pjmedia_aud_stream_op.
        // Start, stop and destroy have the same signature, so the compiler would not notice if two
        // of them were swapped.
        const pjmedia_aud_stream_op c_streamOp = {
            &tarsel_stream_get_param, &tarsel_stream_get_cap, &tarsel_stream_set_cap,
            &tarsel_stream_start,     &tarsel_stream_stop,    &tarsel_stream_destroy,
        };
    }

    const pjmedia_aud_stream_op& AudioStream::StreamOp() { return c_streamOp; }

    // ---------------------------------------------------------------------------------------

    AudioStream::InstaMute::InstaMute(AudioStream& owner) : m_owner(owner)
    {
        // The starting state comes from the profile, so a stream created while mute is on silences
        // its very first frame.
        m_muted = m_owner.DrvProfile()->m_instaMute;
        LogState();
    }

    void AudioStream::InstaMute::LogState() { m_owner.m_log.Add(Tags().Info, m_muted ? "Muted" : "Unmuted"); }

    // Silences the frame by the state known so far and reads the profile again on every tenth
    // call, so the profile lock is taken once in ten frames. A change therefore acts from the
    // frame after that check: with 20 ms frames, within about 200 ms.
    void AudioStream::InstaMute::ProcessFrame(SampleFrame& frame)
    {
        ESS_ASSERT(frame.IsValid());
        if (m_muted) std::fill(frame.begin(), frame.end(), short(0));
        if (++m_frameCounter < 10) return;
        m_frameCounter = 0;
        const bool muted = m_owner.DrvProfile()->m_instaMute;
        if (muted == m_muted) return;
        m_muted = muted;
        LogState();
    }

    // ---------------------------------------------------------------------------------------

    AudioStream::AudioStream(FactoryDriver& driver, CvLogV2::Log& parent, pjmedia_aud_dev_factory* origFactory,
                             const pjmedia_aud_param& param, pjmedia_aud_rec_cb recCb, pjmedia_aud_play_cb playCb,
                             void* userData)
        : m_driver(driver), m_levelCtrl(driver.LevelCtrl()), m_log(parent, "Stream", CvLogV2::CtorMode::Generator),
          m_recCb(recCb), m_playCb(playCb),
          m_userData(userData)
    {
        // Clears only the C base, which has no constructor of its own. The members of this class
        // are already constructed at this point and must not be overwritten.
        std::memset(static_cast<pjmedia_aud_stream*>(this), 0, sizeof(pjmedia_aud_stream));
        m_micIssueFn = DrvProfile()->m_onMicIssue;

        m_playbackStat = std::make_unique<StreamFlowStatImpl>(param.samples_per_frame, 3);
        m_captureStat = std::make_unique<StreamFlowStatImpl>(param.samples_per_frame, 3);
        // The period is widened to 64 bits before it is turned into nanoseconds: 5000 ms is
        // 5,000,000,000 ns, which does not fit in 32 bits.
        m_flowStat = std::make_unique<StreamFlowStat>(*m_playbackStat, *m_captureStat, parent,
                                                      std::int64_t(m_driver.FlowLogPeriodMs()) * 1000000);

        // Both lambdas hold this stream's address, so the mic level object must not outlive the
        // stream. They reach the profile and the level control through the driver and m_levelCtrl,
        // which are set in the initialiser list above.
        m_micLevel = m_driver.VoiceChain().CreateMicLevel(
            m_log, param.clock_rate, [this] { return DrvProfile(); },
            [this](int delta, int minLevel) { CorrectMicGain(delta, minLevel); });
        m_instaMute = std::make_unique<InstaMute>(*this);

        // The rest of the chain treats the buffers as arrays of short, so any other sample width
        // is refused before a device is opened.
        if (param.bits_per_sample != 16) RaiseErr(PjShared::derrUnsuportedBitPerSample, "bits_per_sample != 16");
        if (!IsValidClockRate(param.clock_rate))
            RaiseErr(PjShared::derrUnsuportedClockRate, fmt::format("Sample {} is not supported.", param.clock_rate));

        {
            // With the canceller configured off no canceller is made at all: one that runs
            // anyway costs CPU and changes the signal.
            auto profile = DrvProfile();
            // The WebRTC canceller is taken at any rate that passed the check above; the SBACP one
            // only at 16000. At another rate without WebRTC the stream goes on with no canceller,
            // and m_aec stays null.
            if (profile->m_aecEnabled && profile->m_useWebRtc)
            {
                m_aec = m_driver.VoiceChain().CreateWebRtcAec(m_log, param.samples_per_frame, param.clock_rate);
            }
            else if (profile->m_aecEnabled && param.clock_rate == 16000)
            {
                // The delay is handed over in samples: a preferred rate of 16000 and 200 ms give
                // 16 * 200 = 3200. The division comes first and drops the remainder, so 44100
                // counts as 44 samples per millisecond. Without calls the delay is 0.
                const std::int32_t maxDelay = profile->NoCalls()
                                                  ? 0
                                                  : std::int32_t(profile->m_preferredSampleRate / 1000) *
                                                        profile->m_aecMaxDelayMs;
                m_aec = m_driver.VoiceChain().CreateSbacpAec(m_log, param.samples_per_frame, maxDelay, 16000);
            }
            else if (profile->m_aecEnabled)
            {
                m_log.Add(Tags().Info, "SBACPAec does not support {} sample rate.", param.clock_rate);
            }
            if (!m_aec) m_log.Add(Tags().Info, "AEC is disabled");
        }

        m_noiseCanceller = m_driver.VoiceChain().CreateNoiseCanceller(param.samples_per_frame, param.clock_rate);
        // The profile lock of the block above has been released by now; this statement takes it
        // again just for the update.
        UpdateStatusText(*DrvProfile(), param.clock_rate);
        m_log.Add(Tags().Info, "Creating stream with param {}", AudioParamToString(param));

        ESS_ASSERT(param.dir & PJMEDIA_DIR_CAPTURE_PLAYBACK);
        // A private copy, since device indexes and direction are rewritten below for the wrapped
        // factory. The indexes in the request belong to this driver's own list, and GetParam puts
        // that numbering back.
        m_param = std::make_unique<pjmedia_aud_param>(param);
        const Device& capDev = m_driver.GetDev(m_driver.GetDeviceLocalIdx(true));
        m_dummyCapture = capDev.IsDummy();
        if (m_dummyCapture)
            m_param->dir = PJMEDIA_DIR_PLAYBACK;
        else
            m_param->rec_id = static_cast<int>(capDev.OrigLocalIdx());
        // A driver without a speaker (no output device given) plays nothing.
        if (m_driver.HasDevice(false))
            m_param->play_id = static_cast<int>(m_driver.GetDev(m_driver.GetDeviceLocalIdx(false)).OrigLocalIdx());
        else
            m_param->dir = static_cast<pjmedia_dir>(m_param->dir & ~PJMEDIA_DIR_PLAYBACK);
        // Playback asked of a driver without a speaker, or capture only from the dummy device:
        // no direction is left to open.
        if ((m_param->dir & PJMEDIA_DIR_CAPTURE_PLAYBACK) == 0)
            RaiseErr(PjShared::derrInternalDriverError, "No device for the requested direction.");

        ESS_ASSERT(m_playCb != 0);
        ESS_ASSERT(m_recCb != 0);
        const unsigned framesPerSecond = param.clock_rate / param.samples_per_frame;
        // Three and a half seconds, counted in frames: 16000 / 320 is 50 frames a second, and 50 *
        // 35 / 10 is 175. Multiplying first keeps the half second, which 35 / 10 in integers would
        // lose.
        m_micWatchdogLimit = static_cast<std::int32_t>(framesPerSecond * 35 / 10);

        const pjmedia_aud_dev_factory_op* op = origFactory->op;
        ESS_ASSERT(op != 0);
        bool captureOpened = (m_param->dir & PJMEDIA_DIR_CAPTURE) != 0;
        // The stream passes itself as user data, and the entry functions turn that pointer back
        // with Cast. pjmedia's own callbacks and user data stay in this object and are called from
        // ProcessCapture and ProcessPlayback.
        pj_status_t status = op->create_stream(origFactory, m_param.get(), &CaptureEntry, &PlaybackEntry, this,
                                               &m_pOrigStream);
        // Playback alone is worth having when the microphone cannot be opened; a request
        // that did not ask for capture has nothing to fall back to.
        if (status != PJ_SUCCESS && captureOpened && (m_param->dir & PJMEDIA_DIR_PLAYBACK) != 0)
        {
            m_log.Add(Tags().Warning,
                      L"Unable to open capturing audio stream. Error code is {}, human readable error description "
                      L"is \"{}\". Will trying to use playback stream only.",
                      status, PjShared::Helpers::ResolveErrorDesc(status));
            // The retry works on a copy, so m_param still holds the requested direction if this
            // attempt fails as well.
            pjmedia_aud_param playOnly = *m_param;
            playOnly.dir = PJMEDIA_DIR_PLAYBACK;
            captureOpened = false;
            // Drops whatever the failed attempt may have left, so that the null check further down
            // judges the second attempt alone.
            m_pOrigStream = nullptr;
            status = op->create_stream(origFactory, &playOnly, &CaptureEntry, &PlaybackEntry, this, &m_pOrigStream);
            // The stream reports the direction it really has.
            if (status == PJ_SUCCESS) m_param->dir = PJMEDIA_DIR_PLAYBACK;
        }
        if (status != PJ_SUCCESS) RaiseErr(PjShared::derrInternalDriverError, NarrowErrorText(status));
        // A success status alone is not enough: each later operation goes through this pointer.
        if (m_pOrigStream == nullptr) RaiseErr(PjShared::derrUnknown, "op->create_stream unknown error");
        m_captureOpened = captureOpened;

        bool saveToWave = false;
        bool noCalls = false;
        {
            auto profile = DrvProfile();
            profile->m_captureOpened = captureOpened;
            noCalls = profile->NoCalls();
            if (!noCalls && captureOpened)
            {
                // The noise canceller runs only when there are calls and a microphone was opened.
                // A failed start is logged and does not stop the creation of the stream.
                if (profile->m_ncEnabled && !m_noiseCanceller->Start())
                    m_log.Add(Tags().Warning, "Unable to start noise cancellation");
            }
            else
            {
                // An empty function switches the microphone watchdog in ProcessPlayback off: with
                // no capture, or no calls, missing microphone frames are expected.
                m_micIssueFn.clear();
            }
            saveToWave = profile->m_saveToWave;
        }
        // Outside the profile's lock: the recorder thread opens the files on disk meanwhile,
        // and the other streams' audio callbacks take that lock.
        if (saveToWave)
        {
            // The mode decides what the callbacks write: without calls the raw microphone signal
            // is left out, and with a canceller the raw speaker signal is held back until the
            // canceller has accepted the frame.
            const int mode = noCalls ? rmNoCall : (m_aec ? rmCallAec : rmCallNoAec);
            m_recHost = std::make_unique<RecorderHost>(m_driver.RecThread(), m_log,
                                                       GetDebugCallsFolder(m_driver.DataPath()), mode, CallNumber(),
                                                       param.clock_rate);
        }
    }

    // May run more than once: after the first pass the running flag is 0 and the pointer is null,
    // so a second call, such as the destructor's, does nothing. It belongs before the driver
    // forgets the stream, because a callback arriving until then still has to pass the lookup in
    // Cast.
    void AudioStream::Shutdown()
    {
        if (m_running.load() == 1)
        {
            m_log.Add(Tags().Error, "Try delete active stream! Force Destroy()");
            Stop();
        }
        if (m_pOrigStream != nullptr)
        {
            OrigOp().destroy(m_pOrigStream);
            m_pOrigStream = nullptr;
        }
    }

    AudioStream::~AudioStream()
    {
        m_log.Add(Tags().Info, "~AudioStream()");
        Shutdown();
        {
            // A callback still inside either path is a fault: it would race with the teardown.
            auto capture = m_captureUsage.Check();
            auto playback = m_playbackUsage.Check();
            m_recHost.reset();
            m_log.Add(Tags().Info, "WaveWriters saved");
        }
        m_micLevel.reset();
    }

    // Used both for the stream pointer pjmedia passes to the operations and for the user data of
    // the callbacks. The pointer is looked up in the driver's list before a member is touched, so
    // only the address of a listed stream is accepted.
    AudioStream& AudioStream::Cast(void* s)
    {
        ESS_ASSERT(s != 0);
        FactoryDriver* g_pDriver = FactoryDriver::Instance();
        ESS_ASSERT(g_pDriver != 0);
        // The user data was stored as an AudioStream pointer but is read here as a pointer to the
        // C base. That relies on the base lying at the start of the object; a virtual function
        // added to the class could move it.
        AudioStream* p = static_cast<AudioStream*>(static_cast<pjmedia_aud_stream*>(s));
        ESS_ASSERT(g_pDriver->StreamExist(p));
        return *p;
    }

    const pjmedia_aud_stream_op& AudioStream::OrigOp() const
    {
        ESS_ASSERT(m_pOrigStream != 0);
        ESS_ASSERT(m_pOrigStream->op != 0);
        return *m_pOrigStream->op;
    }

    PjDrvCtrlProfileMutexed::Ptr AudioStream::DrvProfile() const { return m_driver.Profile()->Lock(); }

    // Reads the digits after the last dash of the log's full name: a name ending in "-12" gives
    // 12. With no dash, nothing after it, or a character that is not a digit the result is -1.
    std::int32_t AudioStream::CallNumber() const
    {
        const std::string& name = m_log.FullName();
        const std::size_t dash = name.rfind('-');
        if (dash == std::string::npos || dash + 1 >= name.size()) return -1;
        std::int32_t value = 0;
        for (std::size_t i = dash + 1; i < name.size(); ++i)
        {
            // The limit is tested before the multiplication: at most 100000000 * 10 + 9 =
            // 1000000009 can result, which still fits in 32 bits.
            if (name[i] < '0' || name[i] > '9' || value > 100000000) return -1;
            value = value * 10 + (name[i] - '0');
        }
        return value;
    }

    void AudioStream::CorrectMicGain(int delta, int minLevel)
    {
        if (!m_levelCtrl->OnAgcCorrection(delta, minLevel)) m_log.Add(Tags().Error, "Lost IAudioLevelCtrl");
    }

    // A view of the frame's own buffer, not a copy, so what the chain writes is what the next
    // callback receives. The size is in bytes: 320 bytes are 160 samples.
    SampleFrame AudioStream::ToRawFrame(pjmedia_frame* frame)
    {
        ESS_ASSERT(frame != 0);
        return SampleFrame(static_cast<short*>(frame->buf), static_cast<unsigned>(frame->size / 2));
    }

    // The common first step of both callbacks: counts the frame for its direction, sets the
    // microphone level when AGC has just come on, and returns the samples as a view.
    SampleFrame AudioStream::ProcessFrameProlog(pjmedia_frame* frame, bool capture)
    {
        ESS_ASSERT(frame != 0);
        // The frame's own direction goes first and the opposite one second, so each side's
        // statistics can be compared with the other's.
        const std::int32_t count = capture ? CountFrame(*m_captureStat, *m_playbackStat)
                                           : CountFrame(*m_playbackStat, *m_captureStat);
        if (count == 1) m_log.Add(Tags().Info, "first frame {}", capture ? "capture" : "playback");

        const bool agc = m_micLevel->IsAgcOn();
        if (agc && !m_lastAgcActive.load())
        {
            // Both directions run this: only the one that flips the flag sets the level. A lost
            // control leaves the flag as it was, so the next frame tries again.
            bool expected = false;
            if (m_lastAgcActive.compare_exchange_strong(expected, true) && !m_levelCtrl->SetMicLevelAsync(50))
            {
                m_lastAgcActive.store(false);
                m_log.Add(Tags().Error, "Lost IAudioLevelCtrl");
            }
        }
        else
        {
            // Follows AGC when it goes off, so that switching it on again later sets the level to
            // 50 once more.
            m_lastAgcActive.store(agc);
        }
        return ToRawFrame(frame);
    }

    // Notes the first thread that delivers a frame after Start, whichever direction it serves;
    // WaitWorkThread waits for that one. Later frames leave at the atomic mark without taking the
    // mutex. The mark is set last, and the id is tested again under the lock in case both
    // directions arrive together.
    void AudioStream::RememberWorkThread()
    {
        if (m_workThread.mark.load() != 0) return;
        std::lock_guard lock(m_workThread.mutex);
        if (m_workThread.id) return;
        m_workThread.id = Platform::CurrentThreadId();
        m_workThread.end = Platform::CurrentThreadEnd();
        m_workThread.mark.store(1);
    }

    // Order matters, as each step changes the same buffer: mute, gain, echo cancelling, noise
    // cancelling, recording, then pjmedia's callback. A frame the echo canceller did not process
    // skips noise cancelling and recording but is still passed on to pjmedia.
    pj_status_t AudioStream::ProcessCapture(pjmedia_frame* frame)
    {
        if (m_running.load() == 0)
        {
            // WaitWorkThread reads this mark: it shows that a worker has met the stop and was
            // turned away.
            m_refusedWhileStopped.store(1);
            return PJMEDIA_EAUD_INVCAP;
        }
        RememberWorkThread();
        auto usage = m_captureUsage.Check();
        SampleFrame view = ProcessFrameProlog(frame, true);
        m_flowStat->Tick();

        std::vector<short> micInput;
        // Copied before mute and gain touch the buffer, so the recording keeps the real microphone
        // signal. In the no-call mode the copy stays empty and only the processed signal is
        // written.
        if (m_recHost && m_recHost->Mode() != rmNoCall) micInput.assign(view.begin(), view.end());

        m_instaMute->ProcessFrame(view);
        m_micLevel->Process(m_captureStat->FrameCount(), view);

        bool processed = true;
        // The canceller needs the played signal as its reference, so it is left out until
        // ProcessPlayback has seen both directions deliver frames.
        if (m_synchronized.load() && m_playbackStat->Started() && m_aec)
        {
            const std::int32_t before = m_aec->ResetCount();
            processed = m_aec->ProcessMicFrame(view);
            // A changed count means the canceller started over during this frame; the recording
            // then begins a new part, and this frame is written to it.
            if (m_aec->ResetCount() != before && m_recHost) m_recHost->NewPart();
        }
        if (processed) m_noiseCanceller->ProcessFrame(view);
        if (m_recHost && processed)
        {
            if (!micInput.empty()) m_recHost->Write(MicInp, SampleFrame(micInput.data(), unsigned(micInput.size())));
            m_recHost->Write(MicOut, view);
        }
        return m_recCb(m_userData, frame);
    }

    // Checks the microphone watchdog, lets pjmedia fill the frame, then records it and gives it to
    // the echo canceller. The status returned is the one from pjmedia's callback, whatever the
    // later steps do.
    pj_status_t AudioStream::ProcessPlayback(pjmedia_frame* frame)
    {
        if (m_running.load() == 0)
        {
            m_refusedWhileStopped.store(1);
            return PJMEDIA_EAUD_INVCAP;
        }
        RememberWorkThread();
        auto usage = m_playbackUsage.Check();

        if (m_micIssueFn && m_micWatchdogLimit > 0 && !m_dummyCapture &&
            m_captureStat->CounterpartFrames() > m_micWatchdogLimit)
        {
            m_log.Add(Tags().Warning, L"Mic stream issue; {}", FlowStatText(*m_playbackStat, *m_captureStat));
            boost::function<void()> fn;
            // Swapping empties the member before the call, so the report is made at most once in
            // the stream's life, even if the function throws.
            fn.swap(m_micIssueFn);
            fn();
        }

        SampleFrame view = ProcessFrameProlog(frame, false);
        m_flowStat->Tick();
        // The buffer holds the sound to be played only after this call, so recording and echo
        // cancelling have to come after it.
        const pj_status_t status = m_playCb(m_userData, frame);

        // Until a microphone frame has arrived there is nothing to align with: the played frame
        // goes out without being recorded or shown to the canceller.
        if (m_playbackStat->Started() && m_captureStat->FrameCount() > 0)
        {
            if (!m_synchronized.load())
            {
                m_flowStat->Log().Add(Tags().Info,
                                      "Audio streams synchronyzed after {} ticks, frame diff, played-captured: = {}-{}; .",
                                      m_playbackStat->ElapsedMs(), m_playbackStat->FrameCount(),
                                      m_captureStat->FrameCount());
                m_synchronized.store(true);
            }
            // With a canceller in a call the untouched samples are kept aside and written only if
            // it processed the frame, so the SpkInp and SpkOut tracks advance together. In the
            // other modes they are written at once.
            std::vector<short> spkInput;
            if (m_recHost)
            {
                if (m_recHost->Mode() == rmCallAec)
                    spkInput.assign(view.begin(), view.end());
                else
                    m_recHost->Write(SpkInp, view);
            }
            if (m_aec)
            {
                const std::int32_t before = m_aec->ResetCount();
                const bool processed = m_aec->ProcessSpkFrame(view);
                if (m_recHost && processed)
                {
                    if (!spkInput.empty())
                        m_recHost->Write(SpkInp, SampleFrame(spkInput.data(), unsigned(spkInput.size())));
                    m_recHost->Write(SpkOut, view);
                }
                if (m_aec->ResetCount() != before && m_recHost) m_recHost->NewPart();
            }
        }
        return status;
    }

    // Reports the parameters the stream really opened with, but with device indexes in this
    // driver's numbering instead of the wrapped factory's. Without a speaker the playback index is
    // the invalid device.
    pj_status_t AudioStream::GetParam(pjmedia_aud_param* param)
    {
        ESS_ASSERT(param != 0);
        m_log.Add(Tags().Info, "GetParam");
        *param = *m_param;
        param->rec_id = static_cast<int>(m_driver.GetDeviceLocalIdx(true));
        param->play_id = m_driver.HasDevice(false) ? static_cast<int>(m_driver.GetDeviceLocalIdx(false))
                                                   : PJMEDIA_AUD_INVALID_DEV;
        return PJ_SUCCESS;
    }

    // The wrapped stream answers capability requests itself; its value and status go back
    // unchanged.
    pj_status_t AudioStream::GetCap(pjmedia_aud_dev_cap cap, void* value)
    {
        if (m_log.Active(CapCtrlTag())) m_log.Add(CapCtrlTag(), "GetCapability {}", static_cast<int>(cap));
        return OrigOp().get_cap(m_pOrigStream, cap, value);
    }

    pj_status_t AudioStream::SetCap(pjmedia_aud_dev_cap cap, const void* value)
    {
        if (m_log.Active(CapCtrlTag())) m_log.Add(CapCtrlTag(), "SetCapability {}", static_cast<int>(cap));
        return OrigOp().set_cap(m_pOrigStream, cap, value);
    }

    // All state is made ready before the wrapped stream starts, because its first callback may
    // come before that call returns. With the running flag still 0 that frame would be refused,
    // which ends the worker.
    pj_status_t AudioStream::Start()
    {
        m_log.Add(Tags().Info, "Start");
        m_running.store(1);
        m_playbackStat->Start();
        m_captureStat->Start();
        {
            // The thread of an earlier run is forgotten, so the next Stop waits for the one that
            // serves this run.
            std::lock_guard lock(m_workThread.mutex);
            m_workThread.mark.store(0);
            m_workThread.id.reset();
            m_workThread.end = Platform::ThreadEnd();
        }
        m_refusedWhileStopped.store(0);
        return OrigOp().start(m_pOrigStream);
    }

    // The flag goes down first, so the next callback is refused and its thread can end; only then
    // does waiting make sense. Noise canceller and statistics are stopped after the wrapped
    // stream, since callbacks may use them until then. The wrapped stream's status is returned
    // after all steps have run.
    pj_status_t AudioStream::Stop()
    {
        m_log.Add(Tags().Info, "Stop");
        m_running.store(0);
        // The profile lock is not held while waiting: a callback may need it to finish.
        std::int32_t waitMs = 0;
        {
            auto profile = DrvProfile();
            waitMs = profile->m_workThreadWaitMs;
        }
        WaitWorkThread(waitMs);
        const pj_status_t status = OrigOp().stop(m_pOrigStream);
        m_noiseCanceller->Stop();
        m_playbackStat->Stop();
        m_captureStat->Stop();
        m_log.Add(Tags().Info, L"{}", FlowStatText(*m_playbackStat, *m_captureStat));
        return status;
    }

    pj_status_t AudioStream::Destroy()
    {
        m_log.Add(Tags().Info, "Destroy()");
        // A running stream is stopped first, once; the wrapped stream is destroyed here only.
        if (m_running.load() == 1) Stop();
        OrigOp().destroy(m_pOrigStream);
        // Shutdown, which the destructor calls, skips a null pointer; without this line the
        // wrapped stream would be destroyed twice.
        m_pOrigStream = nullptr;
        // Treat the object as gone after this call: the return value is a constant, and no member
        // may be used below.
        m_driver.Delete(this);
        return PJ_SUCCESS;
    }

    // Gives the callback thread up to timeoutMs to finish and logs how that went; the caller
    // carries on in every case. Zero or a negative time switches the wait off.
    void AudioStream::WaitWorkThread(std::int32_t timeoutMs)
    {
        if (timeoutMs <= 0) return;
        boost::optional<std::uint32_t> id;
        Platform::ThreadEnd end;
        {
            // Id and end are copied and the mutex released before the wait. A callback in
            // RememberWorkThread takes the same mutex and could not finish if it were held here.
            std::lock_guard lock(m_workThread.mutex);
            id = m_workThread.id;
            end = m_workThread.end;
        }
        // No callback has passed the running check since the last Start, so there is no thread to
        // wait for.
        if (!id)
        {
            m_log.Add(Tags().Warning, "Work thread is empty, don't wait for it");
            return;
        }
        m_log.Add(Tags().Info, "Going to wait {}ms work thread finish", timeoutMs);
        const std::int64_t start = SteadyNs();
        const Platform::ThreadWaitResult res = Platform::WaitForThread(end, timeoutMs);
        const std::int64_t elapsedMs = (SteadyNs() - start) / 1000000;
        // A wait that reports an error is still accepted when a callback was refused after the
        // stop: the worker has then seen the stop and was told to end. Such a result is logged as
        // information, not as a warning.
        const bool special = res == Platform::ThreadWaitResult::Error && m_refusedWhileStopped.load() != 0;
        const std::string text = fmt::format("Wait for thread {} is completed ({} ms): {}{}", *id, elapsedMs,
                                             Platform::ToString(res), special ? " (special case)" : "");
        const bool good = res == Platform::ThreadWaitResult::OK || special;
        m_log.Add(good ? Tags().Info : Tags().Warning, "{}", text);
    }
}
