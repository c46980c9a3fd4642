/*
 * Acts as a pjmedia audio device factory whose devices, failures and timing come from a script.
 * Install restarts the audio subsystem and registers the factory; pjmedia then calls the f_
 * functions and, for an opened stream, the s_ functions. Starting a stream launches worker threads
 * that pass frames to its callbacks, either at their own pace or one cycle for each request from
 * Tick. Tick and the workers meet on one mutex and condition variable, with m_pending as both
 * request and acknowledgement.
 */
#include "FakeSoundDev.h"

#include <chrono>
#include <cstring>

#include <pj/os.h>
#include <pjmedia/errno.h>

#include "Platform/ThreadId.h"

namespace FakeSnd
{
    // base has to stay the first member: pjmedia holds its address as the stream handle, and S()
    // casts that address back to the whole object.
    struct Fake::Stream
    {
        pjmedia_aud_stream base;
        // Shared with Fake::m_records, so the counters can still be read after s_destroy has
        // deleted the stream.
        std::shared_ptr<StreamRecord> rec;
        pjmedia_aud_rec_cb rec_cb;
        pjmedia_aud_play_cb play_cb;
        void* user;
        std::vector<std::thread> threads;
        std::atomic<bool> quit{false};
        // One per worker slot. pjlib uses this memory while the thread runs, so the stream may be
        // deleted only after the joins.
        pj_thread_desc desc[2];
    };

    namespace
    {
        pjmedia_aud_dev_factory g_factory;

        Fake::Stream* S(pjmedia_aud_stream* s) { return reinterpret_cast<Fake::Stream*>(s); }

        // One cycle of the given directions; false when a callback refused.
        bool Cycle(Fake::Stream* st, unsigned dirs, std::vector<short>& buf)
        {
            const pjmedia_aud_param& p = st->rec->param;
            // A direction runs only if it is both requested and opened: dBoth on a capture-only
            // stream gives one captured frame and no playback.
            if ((dirs & dCapture) && (p.dir & PJMEDIA_DIR_CAPTURE))
            {
                std::fill(buf.begin(), buf.end(), Fake::Instance().GetScript().captureValue);
                pjmedia_frame f{};
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = buf.data();
                f.size = buf.size() * sizeof(short);
                if (st->rec_cb(st->user, &f) != PJ_SUCCESS) return false;
                ++st->rec->captureFrames;
            }
            if ((dirs & dPlayback) && (p.dir & PJMEDIA_DIR_PLAYBACK))
            {
                // The buffer may still hold the captured value; without clearing it, a callback
                // that writes nothing would leave 1000, say, in lastPlayedSample instead of 0.
                std::fill(buf.begin(), buf.end(), short(0));
                pjmedia_frame f{};
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = buf.data();
                f.size = buf.size() * sizeof(short);
                if (st->play_cb(st->user, &f) != PJ_SUCCESS) return false;
                st->rec->lastPlayedSample = buf[0];
                ++st->rec->playbackFrames;
            }
            return true;
        }

        void Worker(Fake::Stream* st, unsigned ownDirs, int slot)
        {
            pj_thread_t* t = nullptr;
            std::memset(st->desc[slot], 0, sizeof(st->desc[slot]));
            // Callbacks may use pjlib, which needs threads it did not create to be registered
            // first.
            pj_thread_register("fake_snd", st->desc[slot], &t);
            st->rec->workerTid = Platform::CurrentThreadId();
            std::vector<short> buf(st->rec->param.samples_per_frame);
            Fake& fake = Fake::Instance();
            const unsigned period = fake.GetScript().periodUs;
            while (!st->quit.load())
            {
                if (period != 0)
                {
                    if (!Cycle(st, ownDirs, buf)) break;
                    std::this_thread::sleep_for(std::chrono::microseconds(period));
                    continue;
                }
                unsigned dirs = 0;
                {
                    std::unique_lock lock(fake.m_mutex);
                    fake.m_cond.wait(lock, [&] { return st->quit.load() || fake.m_pending > 0; });
                    if (st->quit.load()) break;
                    dirs = fake.m_pendingDirs;
                }
                // Runs with the mutex released, so a callback can call Records() without deadlock.
                const bool ok = Cycle(st, dirs, buf);
                {
                    std::lock_guard lock(fake.m_mutex);
                    // Lowered only after the cycle, so the record already has its frame counts
                    // when Tick sees 0.
                    --fake.m_pending;
                }
                fake.m_cond.notify_all();
                if (!ok) break;
            }
            st->rec->workerEnded = true;
            fake.Notify();
        }

        pj_status_t f_init(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }
        pj_status_t f_destroy(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }
        unsigned f_count(pjmedia_aud_dev_factory*)
        {
            return static_cast<unsigned>(Fake::Instance().GetScript().devices.size());
        }
        pj_status_t f_info(pjmedia_aud_dev_factory*, unsigned i, pjmedia_aud_dev_info* info)
        {
            const auto& devs = Fake::Instance().GetScript().devices;
            if (i >= devs.size()) return PJMEDIA_EAUD_INVDEV;
            std::memset(info, 0, sizeof(*info));
            // strncpy adds no terminator when the name fills the given size; the memset above
            // provides it.
            std::strncpy(info->name, devs[i].name.c_str(), sizeof(info->name) - 1);
            std::strncpy(info->driver, devs[i].driver.c_str(), sizeof(info->driver) - 1);
            info->input_count = devs[i].inputs;
            info->output_count = devs[i].outputs;
            info->default_samples_per_sec = devs[i].rate;
            return PJ_SUCCESS;
        }
        pj_status_t f_default(pjmedia_aud_dev_factory*, unsigned i, pjmedia_aud_param* p)
        {
            const Script& s = Fake::Instance().GetScript();
            if (s.defaultParamStatus != PJ_SUCCESS) return s.defaultParamStatus;
            std::memset(p, 0, sizeof(*p));
            const DevSpec& d = s.devices.at(i);
            // A device with 0 inputs and 1 output becomes playback only, with an invalid rec_id
            // and play_id equal to i.
            p->dir = d.inputs && d.outputs ? PJMEDIA_DIR_CAPTURE_PLAYBACK : (d.inputs ? PJMEDIA_DIR_CAPTURE : PJMEDIA_DIR_PLAYBACK);
            p->rec_id = d.inputs ? int(i) : PJMEDIA_AUD_INVALID_DEV;
            p->play_id = d.outputs ? int(i) : PJMEDIA_AUD_INVALID_DEV;
            p->clock_rate = d.rate;
            p->channel_count = 1;
            p->samples_per_frame = s.defaultSamplesPerFrame;
            p->bits_per_sample = 16;
            return PJ_SUCCESS;
        }

        pj_status_t s_get_param(pjmedia_aud_stream* s, pjmedia_aud_param* p)
        {
            *p = S(s)->rec->param;
            return PJ_SUCCESS;
        }
        pj_status_t s_get_cap(pjmedia_aud_stream*, pjmedia_aud_dev_cap, void*)
        {
            // The value pointer is not written, even when the script sets this status to
            // PJ_SUCCESS.
            return Fake::Instance().GetScript().getCapStatus;
        }
        pj_status_t s_set_cap(pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*)
        {
            return Fake::Instance().GetScript().setCapStatus;
        }
        pj_status_t s_start(pjmedia_aud_stream* s)
        {
            Fake::Stream* st = S(s);
            ++st->rec->starts;
            // Both flags are reset before a thread exists: after an s_stop, the old quit would end
            // the new worker at once.
            st->quit = false;
            st->rec->workerEnded = false;
            if (Fake::Instance().GetScript().twoThreads)
            {
                // Ticked workers ignore ownDirs and could both answer one request, so the split
                // needs a non-zero periodUs.
                st->threads.emplace_back(&Worker, st, unsigned(dCapture), 0);
                st->threads.emplace_back(&Worker, st, unsigned(dPlayback), 1);
            }
            else
            {
                st->threads.emplace_back(&Worker, st, unsigned(dBoth), 0);
            }
            return PJ_SUCCESS;
        }
        // Sets quit before waking the workers, then blocks until a callback in progress has
        // returned. It must not be called from a stream callback, because a thread cannot join
        // itself.
        pj_status_t s_stop(pjmedia_aud_stream* s)
        {
            Fake::Stream* st = S(s);
            ++st->rec->stops;
            st->quit = true;
            Fake::Instance().Notify();
            for (auto& t : st->threads) t.join();
            st->threads.clear();
            return PJ_SUCCESS;
        }
        // Needs no earlier s_stop: it ends running workers itself, and after s_stop the thread
        // list is empty.
        pj_status_t s_destroy(pjmedia_aud_stream* s)
        {
            Fake::Stream* st = S(s);
            ++st->rec->destroys;
            st->quit = true;
            Fake::Instance().Notify();
            for (auto& t : st->threads) t.join();
            delete st;
            return PJ_SUCCESS;
        }

        pjmedia_aud_stream_op g_streamOp = {&s_get_param, &s_get_cap, &s_set_cap, &s_start, &s_stop, &s_destroy};

        pj_status_t f_create(pjmedia_aud_dev_factory*, const pjmedia_aud_param* p, pjmedia_aud_rec_cb rc,
                             pjmedia_aud_play_cb pc, void* user, pjmedia_aud_stream** out)
        {
            Fake& fake = Fake::Instance();
            const Script& s = fake.GetScript();
            const pj_status_t status = s.onCreate ? s.onCreate(*p) : PJ_SUCCESS;
            {
                // Noted before the early returns, so CreateRequests also lists refusals and
                // successes that give no stream.
                std::lock_guard lock(fake.m_mutex);
                fake.m_createStatuses.push_back(status);
            }
            if (status != PJ_SUCCESS) return status;
            if (s.createGivesNoStream) return PJ_SUCCESS;
            auto* st = new Fake::Stream();
            std::memset(&st->base, 0, sizeof(st->base));
            st->base.op = &g_streamOp;
            st->rec = std::make_shared<StreamRecord>();
            st->rec->param = *p;
            st->rec->recCb = rc;
            st->rec->playCb = pc;
            st->rec->user = user;
            st->rec_cb = rc;
            st->play_cb = pc;
            st->user = user;
            {
                std::lock_guard lock(fake.m_mutex);
                fake.m_records.push_back(st->rec);
            }
            *out = &st->base;
            return PJ_SUCCESS;
        }

        pj_status_t f_refresh(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }

        pjmedia_aud_dev_factory_op g_factoryOp = {&f_init, &f_destroy, &f_count, &f_info, &f_default, &f_create, &f_refresh};

        pjmedia_aud_dev_factory* fake_factory_create(pj_pool_factory*)
        {
            std::memset(&g_factory, 0, sizeof(g_factory));
            g_factory.op = &g_factoryOp;
            return &g_factory;
        }
    }

    Fake& Fake::Instance()
    {
        static Fake fake;
        return fake;
    }

    // Call it with no stream running, since workers read the script without a lock, and with the
    // audio subsystem initialised, since its pool factory is reused.
    void Fake::Install(const Script& script)
    {
        m_script = script;
        m_records.clear();
        m_createStatuses.clear();
        m_pending = 0;
        // pjmedia never frees the slots of unregistered factories: each test starts from a
        // fresh audio subsystem, without pjmedia's own backends (where the build has them).
        pjmedia_aud_subsys* sys = pjmedia_get_aud_subsys();
        // Taken before the shutdown, because the new init needs it.
        pj_pool_factory* pf = sys->pf;
        pjmedia_aud_subsys_shutdown();
        pjmedia_aud_subsys_init(pf);
        for (unsigned i = 0; i < sys->drv_cnt; ++i)
            if (sys->drv[i].f != nullptr && sys->drv[i].create != nullptr) pjmedia_aud_unregister_factory(sys->drv[i].create);
        pjmedia_aud_register_factory(&fake_factory_create);
        m_installed = true;
    }

    void Fake::Uninstall()
    {
        if (m_installed) pjmedia_aud_unregister_factory(&fake_factory_create);
        m_installed = false;
    }

    std::vector<std::shared_ptr<StreamRecord>> Fake::Records()
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

    std::shared_ptr<StreamRecord> Fake::LastRecord()
    {
        std::lock_guard lock(m_mutex);
        return m_records.empty() ? nullptr : m_records.back();
    }

    std::vector<pj_status_t> Fake::CreateRequests()
    {
        std::lock_guard lock(m_mutex);
        return m_createStatuses;
    }

    // quit and workerEnded change outside the mutex. Taking it here ensures that a waiter which
    // saw the old value is already asleep when notified, so the wake-up is not lost.
    void Fake::Notify()
    {
        {
            std::lock_guard lock(m_mutex);
        }
        m_cond.notify_all();
    }

    // Drives the newest stream, one request at a time: Tick(3) on a two-way stream gives 3
    // captured and 3 played frames if no callback refuses. A stream that is free-running or was
    // never started does not take the request, so the wait runs out.
    bool Fake::Tick(unsigned cycles, unsigned dirs)
    {
        auto rec = LastRecord();
        if (!rec) return false;
        for (unsigned i = 0; i < cycles; ++i)
        {
            std::unique_lock lock(m_mutex);
            m_pending = 1;
            m_pendingDirs = dirs;
            m_cond.notify_all();
            // The limit applies to each cycle, so Tick(10) can block for much longer than 5 s in
            // all.
            const bool done = m_cond.wait_for(lock, std::chrono::seconds(5),
                                              [&] { return m_pending == 0 || rec->workerEnded.load(); });
            if (!done || rec->workerEnded.load())
            {
                // Withdraws the request, so that a worker started later does not run a cycle
                // nobody waits for.
                m_pending = 0;
                return false;
            }
        }
        return true;
    }

    // Adds the factory's first index to a position in Script::devices: with start_idx 2, position
    // 1 gives 3. The result is 0xFFFF while the factory is not registered.
    unsigned Fake::GlobalIndex(unsigned localIdx) const
    {
        pjmedia_aud_subsys* sys = pjmedia_get_aud_subsys();
        for (unsigned i = 0; i < sys->drv_cnt; ++i)
            if (sys->drv[i].create == &fake_factory_create) return sys->drv[i].start_idx + localIdx;
        return 0xFFFFu;
    }
}
