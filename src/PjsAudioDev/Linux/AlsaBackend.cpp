/*
 * Lists ALSA's PCM devices and opens them as mono 16-bit streams for one direction. Devices turns
 * ALSA's name hints into descriptions, and Open passes such a description's id back to ALSA and
 * wraps the handle in an AlsaPcm. Reads and writes run in two steps: WaitAvail waits, within a
 * time limit, until a whole frame can move, then Transfer moves it. Both steps recover from
 * overruns and underruns and give up on errors that ALSA cannot recover from.
 */
#include "PjsAudioDev/Linux/SoundBackend.h"

#include <chrono>
#include <cstring>

#include <alsa/asoundlib.h>

namespace PjsAudioDev
{
    namespace Linux
    {
        namespace
        {
            // ALSA hands back an allocated string that the caller must free, or null when the hint
            // has no such entry. Null becomes an empty string, which Devices gives a meaning of
            // its own for each field.
            std::string HintText(void* hint, const char* id)
            {
                char* p = snd_device_name_get_hint(hint, id);
                if (p == nullptr) return std::string();
                std::string s(p);
                std::free(p);
                return s;
            }

            class AlsaPcm : public ISoundPcm
            {
            public:
                // Takes over the open handle, and the destructor closes it.
                AlsaPcm(snd_pcm_t* pcm, unsigned samplesPerFrame) : m_pcm(pcm), m_spf(samplesPerFrame) {}
                ~AlsaPcm() override { snd_pcm_close(m_pcm); }

                ReadResult Read(short* samples, unsigned count, unsigned waitUs) override
                {
                    // Waiting first is what makes waitUs hold: the handle is in blocking mode, and
                    // snd_pcm_readi on its own could block for longer.
                    switch (WaitAvail(count, waitUs))
                    {
                    case Avail::Ready: break;
                    case Avail::TimedOut: return ReadResult::TimedOut;
                    case Avail::Failed: return ReadResult::Failed;
                    }
                    // With one channel an ALSA frame is one short, so the count of frames done is
                    // also the offset into samples.
                    const bool ok = Transfer(count, [&](unsigned done) {
                        return snd_pcm_readi(m_pcm, samples + done, count - done);
                    });
                    return ok ? ReadResult::Read : ReadResult::Failed;
                }

                WriteResult Write(const short* samples, unsigned count, unsigned waitUs) override
                {
                    switch (WaitAvail(count, waitUs))
                    {
                    case Avail::Ready: break;
                    // The device had no room in time: none of the samples were written, and the
                    // stream can go on with the next frame.
                    case Avail::TimedOut: return WriteResult::Dropped;
                    case Avail::Failed: return WriteResult::Failed;
                    }
                    const bool ok = Transfer(count, [&](unsigned done) {
                        return snd_pcm_writei(m_pcm, samples + done, count - done);
                    });
                    return ok ? WriteResult::Written : WriteResult::Failed;
                }

                void Flush() override
                {
                    // snd_pcm_drop stops at once and discards what is buffered, but leaves the PCM
                    // unable to run until it is prepared again. A capture is then started by the
                    // next WaitAvail.
                    snd_pcm_drop(m_pcm);
                    snd_pcm_prepare(m_pcm);
                }

            private:
                enum class Avail
                {
                    Ready,
                    TimedOut,
                    Failed,
                };

                // Waits at most waitUs until count frames can be transferred at once. An overrun or
                // underrun is recovered; anything else ends the stream.
                Avail WaitAvail(unsigned count, unsigned waitUs)
                {
                    const bool capture = snd_pcm_stream(m_pcm) == SND_PCM_STREAM_CAPTURE;
                    // Fixed once, so that recoveries and early wake-ups in the loop do not extend
                    // the wait.
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUs);
                    for (;;)
                    {
                        // A capture records only once started (also after a recovered overrun).
                        if (capture && snd_pcm_state(m_pcm) == SND_PCM_STATE_PREPARED && snd_pcm_start(m_pcm) < 0)
                            return Avail::Failed;
                        // Gives the frames readable on a capture or the free room on a playback,
                        // or a negative error such as an overrun.
                        const snd_pcm_sframes_t avail = snd_pcm_avail_update(m_pcm);
                        if (avail < 0 && snd_pcm_recover(m_pcm, static_cast<int>(avail), 1) < 0) return Avail::Failed;
                        if (avail >= 0 && static_cast<unsigned>(avail) >= count) return Avail::Ready;
                        // Rounded up, since 300 us left would otherwise count as 0 ms and end the
                        // wait early.
                        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now());
                        if (left.count() <= 0) return Avail::TimedOut;
                        // After a recovery the loop starts over without waiting, because a
                        // recovered capture is only prepared and would deliver nothing until it is
                        // started at the top.
                        if (avail < 0) continue;
                        // A wake-up does not prove that count frames are there, so only errors are
                        // handled here and the next turn measures again.
                        const int rc = snd_pcm_wait(m_pcm, static_cast<int>(left.count()));
                        if (rc < 0 && snd_pcm_recover(m_pcm, rc, 1) < 0) return Avail::Failed;
                    }
                }

                // Repeats step until count frames have moved, as ALSA may move fewer than asked:
                // for 480, a first call returning 300 leads to a second one for the remaining 180.
                // A recovery keeps done, so samples already moved are not repeated.
                template <class F>
                bool Transfer(unsigned count, F&& step)
                {
                    unsigned done = 0;
                    while (done < count)
                    {
                        snd_pcm_sframes_t n = step(done);
                        if (n < 0)
                        {
                            // An overrun or underrun is recovered; anything else ends the stream.
                            if (snd_pcm_recover(m_pcm, static_cast<int>(n), 1) < 0) return false;
                            continue;
                        }
                        done += static_cast<unsigned>(n);
                    }
                    return true;
                }

                snd_pcm_t* m_pcm;
                [[maybe_unused]] unsigned m_spf;
            };

            class AlsaBackend : public ISoundBackend
            {
            public:
                const char* DriverName() const override { return "ALSA"; }

                std::vector<SoundDevDesc> Devices() override
                {
                    std::vector<SoundDevDesc> res;
                    void** hints = nullptr;
                    // Card -1 asks for the devices of every card.
                    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return res;
                    for (void** h = hints; *h != nullptr; ++h)
                    {
                        const std::string name = HintText(*h, "NAME");
                        if (name.empty() || name == "null") continue;
                        std::string desc = HintText(*h, "DESC");
                        // ALSA's descriptions may span several lines, while the name shown is a
                        // single one.
                        for (char& c : desc)
                            if (c == '\n') c = ' ';
                        const std::string io = HintText(*h, "IOID");
                        SoundDevDesc d;
                        d.m_id = name;
                        d.m_name = desc.empty() ? name : desc;
                        // ALSA leaves IOID out for a device that works both ways, so an empty text
                        // sets both counts.
                        d.m_inputs = io.empty() || io == "Input" ? 1 : 0;
                        d.m_outputs = io.empty() || io == "Output" ? 1 : 0;
                        // ALSA's own default first, so that it is pjmedia's default too.
                        if (name == "default")
                            res.insert(res.begin(), d);
                        else
                            res.push_back(d);
                    }
                    // Frees the whole list, which the loop can no longer need, as HintText made
                    // copies of the texts.
                    snd_device_name_free_hint(hints);
                    return res;
                }

                std::unique_ptr<ISoundPcm> Open(const SoundDevDesc& dev, bool capture, unsigned rate,
                                                unsigned samplesPerFrame, std::string& error) override
                {
                    snd_pcm_t* pcm = nullptr;
                    int rc = snd_pcm_open(&pcm, dev.m_id.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
                    if (rc >= 0)
                    {
                        // A buffer of four frames: 480 samples at 48000 Hz give 40000 us, and 160
                        // at 16000 Hz give the same.
                        const unsigned latencyUs = samplesPerFrame * 4 * 1000000u / rate;
                        // The 1 after the rate allows ALSA to resample in software, so a device
                        // that does not run at the requested rate can still be opened.
                        rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, rate, 1,
                                                latencyUs);
                        if (rc >= 0) return std::make_unique<AlsaPcm>(pcm, samplesPerFrame);
                        // The handle has no owner yet at this point. A failed snd_pcm_open skips
                        // this, having opened nothing.
                        snd_pcm_close(pcm);
                    }
                    error = snd_strerror(rc);
                    return nullptr;
                }
            };
        }

        std::unique_ptr<ISoundBackend> CreateAlsaBackend() { return std::make_unique<AlsaBackend>(); }
    }
}
