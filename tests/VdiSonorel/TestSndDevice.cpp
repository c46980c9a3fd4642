/*
 * Implements a pjmedia audio factory whose one device is driven by a thread instead of hardware.
 * pjmedia reaches it through two operation tables: the factory's creates streams, and each
 * stream's starts and stops a clock thread that calls the capture and playback callbacks once per
 * frame. Tests steer the device and read its results through the one TestSndState that TestSnd()
 * returns; its fields are atomic because the clock threads and the tests use them at the same
 * time. The factory must be registered before its device can be looked up or opened.
 */
#include "TestSndDevice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pj/assert.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>
#include <pjmedia-audiodev/audiodev_imp.h>
#include <pjmedia/errno.h>

namespace VdiSonorelTest
{
    // Leaves the settings alone, and openStreams too: that one tracks live streams, and zeroing it
    // while one is open would send it to -1 when SDestroy counts down.
    void TestSndState::ResetCounters()
    {
        playedFrames = 0;
        loudPlayedFrames = 0;
        lastPlayedPeak = 0;
        capturedFrames = 0;
        streamsCreated = 0;
    }

    TestSndState& TestSnd()
    {
        // Built on the first call, which C++ makes safe even when threads race for it, and shared
        // by every stream and test in the process.
        static TestSndState state;
        return state;
    }

    namespace
    {
        constexpr const char* c_driver = "TestSnd";
        constexpr const char* c_device = "Clocked";

        struct Factory
        {
            // Has to stay the first member: pjmedia is handed a pointer to base, and the F
            // functions cast it back to Factory.
            pjmedia_aud_dev_factory base;
            pj_pool_factory* pf;
            pj_pool_t* pool;
        };

        struct Stream
        {
            // First for the same reason as in Factory: the S functions cast this pointer back to
            // Stream.
            pjmedia_aud_stream base;
            pj_pool_t* pool;
            pjmedia_aud_param param;
            pjmedia_aud_rec_cb recCb;
            pjmedia_aud_play_cb playCb;
            void* userData;
            pj_thread_t* thread;
            // Set by SStop and polled by ClockThread once per pass, so a stop takes effect at the
            // end of the current frame.
            std::atomic<bool> quit;
            // True between a successful SStart and the join in SStop; it says whether thread holds
            // something to join.
            std::atomic<bool> running;
            // One frame of samples, shared by capture and playback; owned by the stream and
            // deleted in SDestroy.
            std::vector<pj_int16_t>* buf;
        };

        pj_status_t FInit(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }
        pj_status_t FDestroy(pjmedia_aud_dev_factory* f)
        {
            // The Factory itself lives in this pool, so the pointer is read out before the release
            // frees both.
            pj_pool_t* pool = reinterpret_cast<Factory*>(f)->pool;
            pj_pool_release(pool);
            return PJ_SUCCESS;
        }
        pj_status_t FRefresh(pjmedia_aud_dev_factory*) { return PJ_SUCCESS; }
        unsigned FCount(pjmedia_aud_dev_factory*) { return 1; }

        pj_status_t FInfo(pjmedia_aud_dev_factory*, unsigned index, pjmedia_aud_dev_info* info)
        {
            PJ_ASSERT_RETURN(index == 0, PJMEDIA_EAUD_INVDEV);
            // Zeroing first also terminates the names: strncpy copies at most size - 1 characters,
            // so the last byte stays 0.
            pj_bzero(info, sizeof(*info));
            pj_ansi_strncpy(info->name, c_device, sizeof(info->name) - 1);
            pj_ansi_strncpy(info->driver, c_driver, sizeof(info->driver) - 1);
            info->default_samples_per_sec = TestSnd().clockRate.load();
            info->input_count = TestSnd().withCapture.load() ? 1 : 0;
            info->output_count = 1;
            return PJ_SUCCESS;
        }

        pj_status_t FDefaultParam(pjmedia_aud_dev_factory*, unsigned index, pjmedia_aud_param* param)
        {
            PJ_ASSERT_RETURN(index == 0, PJMEDIA_EAUD_INVDEV);
            pj_bzero(param, sizeof(*param));
            // Direction and rec_id both follow withCapture, so a device without an input channel
            // isn't offered for capture by default.
            param->dir = TestSnd().withCapture.load() ? PJMEDIA_DIR_CAPTURE_PLAYBACK : PJMEDIA_DIR_PLAYBACK;
            param->rec_id = TestSnd().withCapture.load() ? static_cast<int>(index) : PJMEDIA_AUD_INVALID_DEV;
            param->play_id = static_cast<int>(index);
            param->clock_rate = TestSnd().clockRate.load();
            param->channel_count = 1;
            // 20 ms of mono audio: at 16000 Hz this is 16000 * 20 / 1000 = 320 samples.
            param->samples_per_frame = param->clock_rate * 20 / 1000;
            param->bits_per_sample = 16;
            return PJ_SUCCESS;
        }

        // Each pass delivers a captured frame, then fetches a played one, then sleeps until the
        // next is due. Both callbacks run on this thread, so they never overlap within a stream.
        int ClockThread(void* arg)
        {
            Stream* s = static_cast<Stream*>(arg);
            const unsigned spf = s->param.samples_per_frame;
            // 320 samples at 16000 Hz give 1000000 * 320 / 16000 = 20000 µs. The ull keeps the
            // product in 64 bits; a fraction of a microsecond is dropped.
            const unsigned frameUsec = static_cast<unsigned>(1000000ull * spf / s->param.clock_rate);
            std::vector<pj_int16_t>& buf = *s->buf;
            pj_timestamp ts;
            ts.u64 = 0;
            pj_timestamp start;
            pj_get_timestamp(&start);
            std::uint64_t n = 0;
            while (!s->quit.load())
            {
                if ((s->param.dir & PJMEDIA_DIR_CAPTURE) && s->recCb)
                {
                    // Refilled on every pass because playback below writes into the same buffer.
                    std::fill(buf.begin(), buf.end(), TestSnd().micSample.load());
                    pjmedia_frame f;
                    pj_bzero(&f, sizeof(f));
                    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                    f.buf = buf.data();
                    f.size = spf * 2;
                    f.timestamp = ts;
                    (*s->recCb)(s->userData, &f);
                    ++TestSnd().capturedFrames;
                }
                if ((s->param.dir & PJMEDIA_DIR_PLAYBACK) && s->playCb)
                {
                    // Silence beforehand, so the last captured samples can't be counted as played
                    // when the callback leaves the buffer untouched.
                    std::fill(buf.begin(), buf.end(), 0);
                    pjmedia_frame f;
                    pj_bzero(&f, sizeof(f));
                    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                    f.buf = buf.data();
                    f.size = spf * 2;
                    f.timestamp = ts;
                    (*s->playCb)(s->userData, &f);
                    int peak = 0;
                    // The callback may change the frame's type; if it is no longer audio, the peak
                    // stays 0. Samples are widened to int because the absolute value of -32768
                    // doesn't fit in 16 bits.
                    if (f.type == PJMEDIA_FRAME_TYPE_AUDIO)
                        for (unsigned i = 0; i < spf; ++i) peak = std::max(peak, std::abs(static_cast<int>(buf[i])));
                    ++TestSnd().playedFrames;
                    TestSnd().lastPlayedPeak = peak;
                    // Strictly above the level: with loudLevel 500 a peak of 500 isn't loud, 501
                    // is.
                    if (peak > TestSnd().loudLevel.load()) ++TestSnd().loudPlayedFrames;
                }
                // The timestamp counts samples, not time, so it grows by 320 for a 20 ms frame at
                // 16000 Hz.
                ts.u64 += spf;
                ++n;
                // Absolute deadlines: the device keeps its rate however long a callback takes.
                pj_timestamp now;
                pj_get_timestamp(&now);
                const pj_uint32_t elapsedUsec = pj_elapsed_usec(&start, &now);
                const std::uint64_t due = n * frameUsec;
                // After three frames of 20000 µs, due is 60000; with 47500 elapsed the thread
                // sleeps 12 ms, the rest being cut off. When late it doesn't sleep at all, and the
                // next passes catch up.
                if (due > elapsedUsec) pj_thread_sleep(static_cast<unsigned>((due - elapsedUsec) / 1000));
            }
            return 0;
        }

        pj_status_t SGetParam(pjmedia_aud_stream* strm, pjmedia_aud_param* param)
        {
            *param = reinterpret_cast<Stream*>(strm)->param;
            return PJ_SUCCESS;
        }
        pj_status_t SGetCap(pjmedia_aud_stream*, pjmedia_aud_dev_cap, void*) { return PJMEDIA_EAUD_INVCAP; }
        pj_status_t SSetCap(pjmedia_aud_stream*, pjmedia_aud_dev_cap, const void*) { return PJMEDIA_EAUD_INVCAP; }

        pj_status_t SStart(pjmedia_aud_stream* strm)
        {
            Stream* s = reinterpret_cast<Stream*>(strm);
            if (s->running.load()) return PJ_SUCCESS;
            // Cleared before the thread exists: after an earlier stop it is still true, and the
            // new thread would leave its loop at once.
            s->quit = false;
            pj_status_t status = pj_thread_create(s->pool, "testsnd", &ClockThread, s, 0, 0, &s->thread);
            // Set only on success, so that SStop doesn't join a thread that was never created.
            if (status == PJ_SUCCESS) s->running = true;
            return status;
        }

        // Returns after the thread has finished its pass, so no callback runs afterwards. It must
        // not be called from recCb or playCb, because the thread would then wait for itself.
        // Stopping a stopped stream does nothing.
        pj_status_t SStop(pjmedia_aud_stream* strm)
        {
            Stream* s = reinterpret_cast<Stream*>(strm);
            if (!s->running.load()) return PJ_SUCCESS;
            s->quit = true;
            pj_thread_join(s->thread);
            pj_thread_destroy(s->thread);
            s->thread = nullptr;
            s->running = false;
            return PJ_SUCCESS;
        }

        pj_status_t SDestroy(pjmedia_aud_stream* strm)
        {
            Stream* s = reinterpret_cast<Stream*>(strm);
            // The thread uses buf and the Stream, so it has to end before either is freed.
            SStop(strm);
            delete s->buf;
            pj_pool_t* pool = s->pool;
            // The Stream was made by placement new in the pool's memory, so its destructor is
            // called by hand; pool was copied out because the release frees the Stream too.
            s->~Stream();
            pj_pool_release(pool);
            --TestSnd().openStreams;
            return PJ_SUCCESS;
        }

        // The entries are matched by position with pjmedia's table, so their order must not
        // change.
        pjmedia_aud_stream_op g_streamOp = {&SGetParam, &SGetCap, &SSetCap, &SStart, &SStop, &SDestroy};

        pj_status_t FCreateStream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param,
                                  pjmedia_aud_rec_cb recCb, pjmedia_aud_play_cb playCb, void* userData,
                                  pjmedia_aud_stream** pStrm)
        {
            PJ_ASSERT_RETURN(param->channel_count == 1 && param->bits_per_sample == 16, PJMEDIA_EAUD_SAMPFORMAT);
            // Refused before anything is allocated or counted, so a failed open leaves openStreams
            // and streamsCreated as they were.
            if (TestSnd().refuseOpen.load()) return PJMEDIA_EAUD_SYSERR;
            Factory* fac = reinterpret_cast<Factory*>(f);
            pj_pool_t* pool = pj_pool_create(fac->pf, "testsndstrm", 1024, 1024, nullptr);
            PJ_ASSERT_RETURN(pool, PJ_ENOMEM);
            void* mem = pj_pool_zalloc(pool, sizeof(Stream));
            // Constructs the object in pool memory, since the atomics need their constructors run.
            Stream* s = new (mem) Stream();
            s->pool = pool;
            s->param = *param;
            s->recCb = recCb;
            s->playCb = playCb;
            s->userData = userData;
            s->buf = new std::vector<pj_int16_t>(param->samples_per_frame);
            s->base.op = &g_streamOp;
            *pStrm = &s->base;
            ++TestSnd().openStreams;
            ++TestSnd().streamsCreated;
            return PJ_SUCCESS;
        }

        pjmedia_aud_dev_factory_op g_factoryOp = {&FInit, &FDestroy, &FCount, &FInfo, &FDefaultParam, &FCreateStream,
                                                  &FRefresh};

        // The factory gets a pool of its own and lives in it; FDestroy gives back both with one
        // release.
        pjmedia_aud_dev_factory* CreateFactory(pj_pool_factory* pf)
        {
            pj_pool_t* pool = pj_pool_create(pf, "testsnd", 512, 512, nullptr);
            Factory* f = static_cast<Factory*>(pj_pool_zalloc(pool, sizeof(Factory)));
            f->pf = pf;
            f->pool = pool;
            f->base.op = &g_factoryOp;
            return &f->base;
        }
    }

    pj_status_t RegisterTestSnd()
    {
        return pjmedia_aud_register_factory(&CreateFactory);
    }

    pj_status_t UnregisterTestSnd()
    {
        // pjmedia identifies a factory by its creation function, so this has to be the same
        // pointer that was registered.
        return pjmedia_aud_unregister_factory(&CreateFactory);
    }

    // pjmedia numbers devices across all registered factories, so the index depends on what else
    // is registered: behind two devices of another factory it would be 2. Entries whose info can't
    // be read are skipped.
    int TestSndIndex()
    {
        const unsigned count = pjmedia_aud_dev_count();
        for (unsigned i = 0; i < count; ++i)
        {
            pjmedia_aud_dev_info info;
            if (pjmedia_aud_dev_get_info(static_cast<pjmedia_aud_dev_index>(i), &info) != PJ_SUCCESS) continue;
            if (std::strcmp(info.driver, c_driver) == 0) return static_cast<int>(i);
        }
        return -1;
    }
}
