/*
 * Implements pjmedia's audio device factory and stream tables over a sound backend. Initialising
 * or refreshing the factory picks the backend and lists its devices, whose positions are the local
 * indexes pjmedia uses. Creating a stream opens its PCMs, starting it launches a worker thread
 * that moves frames between the PCMs and pjmedia's callbacks, and stopping it joins the thread and
 * closes the PCMs. The worker and the controlling thread share the stream object, with the atomic
 * quit flag as the signal between them.
 */
#include "PjsAudioDev/Linux/LinuxSoundDev.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pj/assert.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>
#include <pjmedia/errno.h>

#include "PjsAudioDev/Linux/PlaybackWriter.h"
#include "PjsAudioDev/Linux/SoundBackend.h"

namespace
{
    using PjsAudioDev::Linux::ISoundBackend;
    using PjsAudioDev::Linux::ISoundPcm;
    using PjsAudioDev::Linux::SoundDevDesc;

    // The factory as pjmedia holds it: pjmedia sees the address of base, and the functions below
    // cast it back. base must therefore stay the first member.
    struct linux_factory
    {
        pjmedia_aud_dev_factory base;
        pj_pool_factory* pf;
        PjsAudioDev::Linux::SoundBackendMaker make;   // null: PulseAudio, else ALSA
        std::unique_ptr<ISoundBackend> backend;
        std::vector<SoundDevDesc> devs;
    };

    // One stream, cast to and from its base like linux_factory, so base must stay first here too.
    // While the worker runs, it uses the PCMs, and stream_stop touches them only after the join.
    struct linux_stream
    {
        pjmedia_aud_stream base;
        linux_factory* f;
        pjmedia_aud_param param;
        pjmedia_aud_rec_cb rec_cb;
        pjmedia_aud_play_cb play_cb;
        void* user_data;
        std::unique_ptr<ISoundPcm> capture;
        std::unique_ptr<ISoundPcm> playback;
        std::thread thread;
        std::atomic<bool> quit{false};
        // pjlib keeps its record of the registered worker thread in this buffer, so it has to live
        // as long as the thread. stream_destroy joins before it frees the stream.
        pj_thread_desc desc;
    };

    pj_status_t factory_init(pjmedia_aud_dev_factory* f);
    pj_status_t factory_destroy(pjmedia_aud_dev_factory* f);
    unsigned factory_get_dev_count(pjmedia_aud_dev_factory* f);
    pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info);
    pj_status_t factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param);
    pj_status_t factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                      pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                      pjmedia_aud_stream** p_aud_strm);
    pj_status_t factory_refresh(pjmedia_aud_dev_factory* f);

    pj_status_t stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* param);
    pj_status_t stream_get_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, void* value);
    pj_status_t stream_set_cap(pjmedia_aud_stream* s, pjmedia_aud_dev_cap cap, const void* value);
    pj_status_t stream_start(pjmedia_aud_stream* s);
    pj_status_t stream_stop(pjmedia_aud_stream* s);
    pj_status_t stream_destroy(pjmedia_aud_stream* s);

    // Filled by position: the order must be that of pjmedia's structure, and the same goes for
    // stream_op.
    pjmedia_aud_dev_factory_op factory_op = {
        &factory_init,          &factory_destroy,       &factory_get_dev_count, &factory_get_dev_info,
        &factory_default_param, &factory_create_stream, &factory_refresh,
    };

    pjmedia_aud_stream_op stream_op = {
        &stream_get_param, &stream_get_cap, &stream_set_cap, &stream_start, &stream_stop, &stream_destroy,
    };

    // Bytes of s that fit a field of n bytes with its terminator, cut at a character boundary.
    void CopyName(char* dst, std::size_t n, const std::string& s)
    {
        // n must be at least 1. A 70-byte name for a 64-byte field starts at 63, then steps back
        // while the first dropped byte continues a character. The cleared field supplies the
        // terminator.
        std::size_t len = s.size();
        if (len > n - 1)
        {
            len = n - 1;
            while (len > 0 && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) --len;
        }
        std::memset(dst, 0, n);
        std::memcpy(dst, s.data(), len);
    }

    // Rebuilds the backend and the device list together, as the ids in the list are meant for the
    // backend that gave them. Positions may shift, so an index from before a refresh can name
    // another device afterwards.
    void Enumerate(linux_factory* lf)
    {
        if (lf->make != nullptr)
        {
            // A given maker decides alone, with no fallback, and must return a backend, as the
            // result is used at once.
            lf->backend = lf->make();
            lf->devs = lf->backend->Devices();
            return;
        }
        lf->backend = PjsAudioDev::Linux::CreatePulseBackend();
        // An empty pointer from the PulseAudio maker means that this backend cannot be had.
        if (!lf->backend) lf->backend = PjsAudioDev::Linux::CreateAlsaBackend();
        lf->devs = lf->backend->Devices();
    }

    pj_status_t factory_init(pjmedia_aud_dev_factory* f)
    {
        Enumerate(reinterpret_cast<linux_factory*>(f));
        return PJ_SUCCESS;
    }

    pj_status_t factory_destroy(pjmedia_aud_dev_factory* f)
    {
        // Counterpart of the new in CreateSoundDevFactory; the backend and the device list go with
        // it.
        delete reinterpret_cast<linux_factory*>(f);
        return PJ_SUCCESS;
    }

    pj_status_t factory_refresh(pjmedia_aud_dev_factory* f)
    {
        Enumerate(reinterpret_cast<linux_factory*>(f));
        return PJ_SUCCESS;
    }

    unsigned factory_get_dev_count(pjmedia_aud_dev_factory* f)
    {
        return static_cast<unsigned>(reinterpret_cast<linux_factory*>(f)->devs.size());
    }

    pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info)
    {
        linux_factory* lf = reinterpret_cast<linux_factory*>(f);
        PJ_ASSERT_RETURN(index < lf->devs.size(), PJMEDIA_EAUD_INVDEV);
        const SoundDevDesc& d = lf->devs[index];
        // Fields not set below stay zero, so no capabilities are announced, in line with
        // stream_get_cap and stream_set_cap, which refuse each one.
        std::memset(info, 0, sizeof(*info));
        CopyName(info->name, sizeof(info->name), d.m_name);
        CopyName(info->driver, sizeof(info->driver), lf->backend->DriverName());
        info->input_count = d.m_inputs;
        info->output_count = d.m_outputs;
        info->default_samples_per_sec = d.m_defaultRate;
        return PJ_SUCCESS;
    }

    // Derives the direction from the device's channel counts and marks the unused side's id
    // invalid. A device with no inputs is treated as playback, without a look at its output count.
    pj_status_t factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param)
    {
        linux_factory* lf = reinterpret_cast<linux_factory*>(f);
        PJ_ASSERT_RETURN(index < lf->devs.size(), PJMEDIA_EAUD_INVDEV);
        const SoundDevDesc& d = lf->devs[index];
        std::memset(param, 0, sizeof(*param));
        if (d.m_inputs > 0 && d.m_outputs > 0)
        {
            param->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
            param->rec_id = param->play_id = static_cast<int>(index);
        }
        else if (d.m_inputs > 0)
        {
            param->dir = PJMEDIA_DIR_CAPTURE;
            param->rec_id = static_cast<int>(index);
            param->play_id = PJMEDIA_AUD_INVALID_DEV;
        }
        else
        {
            param->dir = PJMEDIA_DIR_PLAYBACK;
            param->play_id = static_cast<int>(index);
            param->rec_id = PJMEDIA_AUD_INVALID_DEV;
        }
        param->clock_rate = d.m_defaultRate;
        param->channel_count = 1;
        // A frame of 20 ms, for example 960 samples at 48000 Hz. This is only a proposal: a caller
        // may ask for another size, as Device::GetDefaultParam does with its 10 ms.
        param->samples_per_frame = d.m_defaultRate * 20 / 1000;
        param->bits_per_sample = 16;
        return PJ_SUCCESS;
    }

    // Opens each requested direction that is not open yet. Creation calls it first; a start right
    // after that finds the PCMs there and opens nothing, while a start after a stop opens them
    // again. The ids are checked on each opening because the device list may have changed in
    // between.
    pj_status_t OpenPcms(linux_stream* st)
    {
        linux_factory* lf = st->f;
        const pjmedia_aud_param& p = st->param;
        std::string error;
        if ((p.dir & PJMEDIA_DIR_CAPTURE) && !st->capture)
        {
            if (p.rec_id < 0 || static_cast<unsigned>(p.rec_id) >= lf->devs.size()) return PJMEDIA_EAUD_INVDEV;
            st->capture = lf->backend->Open(lf->devs[p.rec_id], true, p.clock_rate, p.samples_per_frame, error);
            if (!st->capture) return PJMEDIA_EAUD_SYSERR;
        }
        if ((p.dir & PJMEDIA_DIR_PLAYBACK) && !st->playback)
        {
            if (p.play_id < 0 || static_cast<unsigned>(p.play_id) >= lf->devs.size()) return PJMEDIA_EAUD_INVDEV;
            st->playback = lf->backend->Open(lf->devs[p.play_id], false, p.clock_rate, p.samples_per_frame, error);
            if (!st->playback) return PJMEDIA_EAUD_SYSERR;
        }
        return PJ_SUCCESS;
    }

    pj_status_t factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                      pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb, void* user_data,
                                      pjmedia_aud_stream** p_aud_strm)
    {
        PJ_ASSERT_RETURN(param && p_aud_strm, PJ_EINVAL);
        // The worker's buffers hold one short per sample and one sample per frame position, which
        // is right for mono 16-bit audio only.
        PJ_ASSERT_RETURN(param->channel_count == 1 && param->bits_per_sample == 16, PJMEDIA_EAUD_BADFORMAT);
        // The worker divides by the clock rate, and a frame of no samples would give it nothing to
        // wait for.
        PJ_ASSERT_RETURN(param->samples_per_frame > 0 && param->clock_rate > 0, PJ_EINVAL);
        // A stream with neither direction would have its worker spin without a pace.
        if ((param->dir & PJMEDIA_DIR_CAPTURE_PLAYBACK) == 0) return PJ_EINVAL;
        // Held by a unique_ptr until the end, so that a failed opening frees the stream along with
        // a PCM already opened. After release the stream belongs to pjmedia, until stream_destroy.
        auto st = std::make_unique<linux_stream>();
        std::memset(&st->base, 0, sizeof(st->base));
        st->base.op = &stream_op;
        st->f = reinterpret_cast<linux_factory*>(f);
        st->param = *param;
        st->rec_cb = rec_cb;
        st->play_cb = play_cb;
        st->user_data = user_data;
        // Opened now, so that a device that cannot be had fails the creation.
        const pj_status_t status = OpenPcms(st.get());
        if (status != PJ_SUCCESS) return status;
        *p_aud_strm = &st.release()->base;
        return PJ_SUCCESS;
    }

    pj_status_t stream_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* param)
    {
        *param = reinterpret_cast<linux_stream*>(s)->param;
        return PJ_SUCCESS;
    }

    pj_status_t stream_get_cap(pjmedia_aud_stream*, pjmedia_aud_dev_cap, void*) { return PJMEDIA_EAUD_INVCAP; }

    pj_status_t stream_set_cap(pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*) { return PJMEDIA_EAUD_INVCAP; }

    // How long a capture read waits for a frame before the thread looks for a stop again.
    constexpr unsigned c_captureWaitUs = 100000;

    // One thread for both directions: a captured frame, then a played one. The capture read
    // (or, playing only, the playback write) sets the pace.
    void WorkerLoop(linux_stream* st)
    {
        pj_thread_t* thread = nullptr;
        std::memset(st->desc, 0, sizeof(st->desc));
        // pjlib wants threads it did not create to be registered before they call into it, and the
        // callbacks run on this one.
        pj_thread_register("linux_snd", st->desc, &thread);
        const unsigned spf = st->param.samples_per_frame;
        std::vector<short> capBuf(spf);
        std::vector<short> playBuf(spf);
        pj_timestamp capTs{};
        pj_timestamp playTs{};
        // 480 samples at 48000 Hz give 10000 us. The 64-bit product matters from 4295 samples on,
        // where 32 bits would overflow.
        const unsigned frameUs = static_cast<unsigned>(std::uint64_t(spf) * 1000000u / st->param.clock_rate);
        std::optional<PjsAudioDev::Linux::PlaybackWriter> writer;
        // Set only when there is a playback, so testing writer below is also the test for that
        // direction. The PCM it refers to stays in place until this thread has been joined.
        if (st->playback) writer.emplace(*st->playback, spf, frameUs, st->capture != nullptr);
        // A frame over the buffer, at the direction's next timestamp.
        auto nextFrame = [spf](std::vector<short>& buf, pj_timestamp& ts) {
            pjmedia_frame frame{};
            frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
            frame.buf = buf.data();
            frame.size = spf * sizeof(short);
            frame.timestamp = ts;
            // Timestamps count samples: with 480 per frame they run 0, 480, 960. Each direction
            // has its own counter.
            ts.u64 += spf;
            return frame;
        };
        // Besides quit, a failed read, a callback that does not return PJ_SUCCESS and a failed
        // write end the loop. The thread then stays joinable until stream_stop collects it.
        while (!st->quit.load())
        {
            if (st->capture)
            {
                // A server that sends nothing must not keep the thread from seeing a stop, and the
                // owner's stop shows only in a callback's answer (the engine's stream waits for
                // this thread to end before it stops us): a read that timed out goes on to the
                // playback's callback, or, capturing only, hands the capture's a silent frame.
                const PjsAudioDev::Linux::ReadResult read = st->capture->Read(capBuf.data(), spf, c_captureWaitUs);
                if (read == PjsAudioDev::Linux::ReadResult::Failed) break;
                const bool timedOut = read == PjsAudioDev::Linux::ReadResult::TimedOut;
                // When a timed-out read is skipped, capTs does not advance either, so capture
                // timestamps count the frames delivered and not the time passed.
                if (!timedOut || !st->playback)
                {
                    if (timedOut) std::fill(capBuf.begin(), capBuf.end(), short(0));
                    pjmedia_frame frame = nextFrame(capBuf, capTs);
                    if (st->rec_cb(st->user_data, &frame) != PJ_SUCCESS) break;
                }
            }
            if (writer)
            {
                pjmedia_frame frame = nextFrame(playBuf, playTs);
                if (st->play_cb(st->user_data, &frame) != PJ_SUCCESS) break;
                // The callback may answer with a frame that carries no audio and leave the buffer
                // alone. Without the fill, the samples of an earlier frame would be played again.
                if (frame.type != PJMEDIA_FRAME_TYPE_AUDIO) std::fill(playBuf.begin(), playBuf.end(), short(0));
                if (!writer->Write(playBuf.data(), std::chrono::steady_clock::now())) break;
            }
        }
    }

    pj_status_t stream_start(pjmedia_aud_stream* s)
    {
        linux_stream* st = reinterpret_cast<linux_stream*>(s);
        // A joinable thread counts as started, so a repeated start changes nothing.
        if (st->thread.joinable()) return PJ_SUCCESS;
        const pj_status_t status = OpenPcms(st);
        if (status != PJ_SUCCESS) return status;
        // The device records from its opening on: audio from before the start would only
        // come late.
        if (st->capture) st->capture->Flush();
        // Cleared before the thread exists, since an earlier stop leaves it set and the new worker
        // would end at once.
        st->quit = false;
        st->thread = std::thread(&WorkerLoop, st);
        return PJ_SUCCESS;
    }

    // The order matters: set the flag, join, then close, because closing first would take the PCMs
    // away from a worker still using them. The join waits for a callback in progress and for a
    // capture read, which is limited to 100 ms. It must not be called from a callback, where the
    // worker would wait for itself. On a stream that is not running it just closes what is open.
    pj_status_t stream_stop(pjmedia_aud_stream* s)
    {
        linux_stream* st = reinterpret_cast<linux_stream*>(s);
        st->quit = true;
        if (st->thread.joinable()) st->thread.join();
        // Closed, so that a later start does not find stale captured audio.
        st->capture.reset();
        st->playback.reset();
        return PJ_SUCCESS;
    }

    pj_status_t stream_destroy(pjmedia_aud_stream* s)
    {
        // Needed before the delete: destroying a std::thread that is still joinable terminates the
        // program.
        stream_stop(s);
        delete reinterpret_cast<linux_stream*>(s);
        return PJ_SUCCESS;
    }
}

// Only allocates and fills in the object. No backend is made until pjmedia calls factory_init, so
// the device list is empty before that.
pjmedia_aud_dev_factory* PjsAudioDev::Linux::CreateSoundDevFactory(pj_pool_factory* pf, SoundBackendMaker make)
{
    auto* f = new linux_factory();
    std::memset(&f->base, 0, sizeof(f->base));
    f->base.op = &factory_op;
    f->pf = pf;
    f->make = make;
    return &f->base;
}

extern "C" pjmedia_aud_dev_factory* pjmedia_linux_snd_factory(pj_pool_factory* pf)
{
    // The null maker selects the default choice made in Enumerate.
    return PjsAudioDev::Linux::CreateSoundDevFactory(pf, nullptr);
}
