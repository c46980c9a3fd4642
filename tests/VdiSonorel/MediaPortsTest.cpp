// Tone programmes, media ports, players and the DTMF detector port: on their own, then as
// local streams of a PjMedia on the clocked test device.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "MediaFixture.h"
#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "ToneCheck.h"
#include "VdiSonorel/DtmfMediaSource.h"
#include "VdiSonorel/MpgMediaSource.h"
#include "VdiSonorel/PjPlayer.h"
#include "VdiSonorel/ProgGenerator.h"
#include "VdiSonorel/SilenceMediaSource.h"
#include "VdiSonorel/LocalStream.h"

using namespace VdiSonorelTest;
using PjShared::PjPlayer;

namespace
{
    // ---- Tone programmes

    // Yields `first` samples, and after a reset `afterReset` samples.
    class Countdown : public TarselMedia::IGenerator
    {
    public:
        Countdown(int first, int afterReset) : m_left(first), m_afterReset(afterReset) {}
        // Past the end this returns -1 while m_left keeps falling below zero, so End() stays true
        // until Reset(), and a call too many would lower the sum a test checks.
        int Next() override { return m_left-- > 0 ? 7 : -1; }
        bool End() const override { return m_left <= 0; }
        // With an afterReset of 0 the generator is ended again straight after a reset, which gives
        // the "ended generator skipped" case a generator that plays in the first pass alone.
        void Reset() override { m_left = m_afterReset; }

    private:
        int m_left;
        int m_afterReset;
    };

    TarselMedia::GenSilence* Silence(int ms)
    {
        auto* g = new TarselMedia::GenSilence(false, ms);
        // A GenSilence of finite length counts as ended until it is reset, and Add() asserts on an
        // ended generator, as MisuseIsFatal shows.
        g->Reset();
        return g;
    }

    // Samples a programme yields before its end (stopping at `limit`), and their sum.
    std::pair<int, long> Play(TarselMedia::ProgGenerator& p, int limit)
    {
        // End() is asked before each Next(), because Next() asserts on a programme that has ended.
        // The limit stops the looping programmes, whose End() stays false.
        int n = 0;
        long sum = 0;
        while (!p.End() && n < limit)
        {
            sum += p.Next();
            ++n;
        }
        return {n, sum};
    }

    TEST(ToneProgramme, YieldsItsGeneratorsInTurn)
    {
        const int limit = 100000;
        // The counts rest on 8 samples a millisecond: 20 ms give 160, and the periods in a row
        // give 160 + 3 + 8 = 171 samples with a sum of 3 * 7 = 21. One pass of "repeats" is 8 + 2
        // = 10 samples worth 14, so 100000 samples hold 10000 passes and sum to 140000.
        const struct
        {
            const char* name;
            bool loop;
            std::function<void(TarselMedia::ProgGenerator&)> fill;
            int samples;   // before the end; `limit` when it never ends
            long sum;
        } cases[] = {
            {"20 ms of silence", false, [](auto& p) { p.Add(Silence(20)); }, 160, 0},
            {"periods in a row", false, [](auto& p) { p.Add(Silence(20)); p.Add(new Countdown(3, 3)); p.Add(Silence(1)); },
             171, 21},
            {"endless silence", true, [](auto& p) { p.Add(new TarselMedia::GenSilence(true, -1)); }, limit, 0},
            {"repeats", true, [](auto& p) { p.Add(Silence(1)); p.Add(new Countdown(2, 2)); }, limit, 7L * 2 * (limit / 10)},
            // After the first pass the countdown stays ended: only the silence repeats.
            {"ended generator skipped", true, [](auto& p) { p.Add(new Countdown(5, 0)); p.Add(Silence(1)); }, limit, 35},
            {"empty programme", false, [](auto&) {}, 0, 0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            TarselMedia::ProgGenerator p(c.loop);
            c.fill(p);
            const auto r = Play(p, limit);
            EXPECT_EQ(c.samples, r.first);
            EXPECT_EQ(c.sum, r.second);
        }
    }

    TEST(ToneProgrammeDeathTest, MisuseIsFatal)
    {
        // The first Next() starts the programme and Add() is refused from then on, so a programme
        // has to be filled completely before it is played.
        EXPECT_ESS_ASSERT(
            {
                TarselMedia::ProgGenerator p(false);
                p.Add(Silence(1));
                p.Next();
                p.Add(Silence(1));
            },
            "!m_started");
        EXPECT_ESS_ASSERT({ TarselMedia::ProgGenerator(false).Add(nullptr); }, "p != 0");
        // Unlike the result of Silence(), this generator was not reset, so it is already ended
        // when it is added.
        EXPECT_ESS_ASSERT({ TarselMedia::ProgGenerator(false).Add(new TarselMedia::GenSilence(false, 20)); },
                          "!p->End()");
        // A programme without generators is at its end from the start, and Next() requires one
        // that is not.
        EXPECT_ESS_ASSERT({ TarselMedia::ProgGenerator(false).Next(); }, "!End()");
    }

    // ---- Media ports and sources

    CvLogV2::Log& TestLog()
    {
        // Built at the first call and kept until the program exits, so it outlives the ports and
        // players the tests create with it.
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "mediaPorts", CvLogV2::CtorMode::Generator);
        return log;
    }

    // One table serves both directions. The function's result decides the status: true gives
    // PJ_SUCCESS, false or a missing function gives PJ_EINVALIDOP. A frame without a buffer or
    // with size zero succeeds without the function being called.
    TEST(MediaPort, HandsOnlyRealFramesToItsFunctions)
    {
        int calls = 0;
        // The counter is captured by reference, so copies of the function still count in the same
        // variable; the result is captured by value because the parameter is gone by the time the
        // inner lambda runs.
        auto counting = [&](bool result) {
            return [&calls, result](const CvDsp::RawFrame<short>&) {
                ++calls;
                return result;
            };
        };
        const PjShared::PjAudioParams audio{1, 8000, 16, 160};
        short buf[160] = {};
        const struct
        {
            const char* name;
            PjShared::FrameFn fn;
            void* buf;
            std::size_t size;
            pj_status_t status;
            pjmedia_frame_type type;
            int calls;
        } cases[] = {
            {"taken", counting(true), buf, sizeof(buf), PJ_SUCCESS, PJMEDIA_FRAME_TYPE_AUDIO, 1},
            {"refused", counting(false), buf, sizeof(buf), PJ_EINVALIDOP, PJMEDIA_FRAME_TYPE_NONE, 1},
            {"no function", PjShared::FrameFn(), buf, sizeof(buf), PJ_EINVALIDOP, PJMEDIA_FRAME_TYPE_NONE, 0},
            {"null buffer", counting(true), nullptr, sizeof(buf), PJ_SUCCESS, PJMEDIA_FRAME_TYPE_NONE, 0},
            {"zero size", counting(true), buf, 0, PJ_SUCCESS, PJMEDIA_FRAME_TYPE_NONE, 0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            calls = 0;
            PjShared::PjMediaPort getPort(PjShared::PjMediaPortParams(TestLog(), audio, c.fn, PjShared::FrameFn()),
                                          "get");
            pjmedia_frame f{};
            // Starts as AUDIO, so a NONE found after the call must have been written on the get
            // path.
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            f.buf = c.buf;
            f.size = c.size;
            EXPECT_EQ(c.status, pjmedia_port_get_frame(&getPort.Port(), &f));
            EXPECT_EQ(c.type, f.type);
            EXPECT_EQ(c.calls, calls);
            EXPECT_EQ(PjShared::PjMediaPort::c_signature, getPort.Port().info.signature);

            // The same c.fn now serves the put side and counts in the same variable, so the get
            // call has to be cleared first.
            calls = 0;
            PjShared::PjMediaPort putPort(PjShared::PjMediaPortParams(TestLog(), audio, PjShared::FrameFn(), c.fn),
                                          "put");
            // The get above may have left NONE here; the check below needs a known type to see
            // that put leaves it alone.
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            EXPECT_EQ(c.status, pjmedia_port_put_frame(&putPort.Port(), &f));
            EXPECT_EQ(PJMEDIA_FRAME_TYPE_AUDIO, f.type) << "put never changes the frame type";
            EXPECT_EQ(c.calls, calls);
        }
    }

    TEST(SilenceSource, NeverEnds)
    {
        PjShared::SilenceMediaSource src;
        for (unsigned count : {1u, 160u, 1764u})
        {
            // The fill of 5 differs from silence, so the comparison with zeros at the end shows
            // that the source really wrote the whole buffer.
            std::vector<short> buf(count, 5);
            for (int i = 0; i < 50; ++i)
            {
                const auto r = src.NextFrame(CvDsp::RawFrame<short>(buf.data(), count));
                ASSERT_EQ(count, r.m_used);
                ASSERT_FALSE(r.m_end);
            }
            EXPECT_EQ(std::vector<short>(count, 0), buf);
        }
    }

    TEST(DtmfMediaSource, UnplayedDigitsAreTheKeysNotBegun)
    {
        // At 8000 Hz this is 220 ms, the same 11 frames of 160 samples that the player test below
        // pulls for one key.
        const int perKey = 1760;
        // A key leaves the list with its first sample, not its last: after 1 sample "1" is gone,
        // after 1760 samples "2" still counts as unplayed, and sample 1761 begins it.
        const struct
        {
            int pulled;
            const char* left;
        } cases[] = {{0, "123"}, {1, "23"}, {perKey - 1, "23"}, {perKey, "23"}, {perKey + 1, "3"}, {3 * perKey, ""}};
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.pulled);
            PjShared::DtmfMediaSource src(false);
            src.Add("123");
            std::vector<short> one(1);
            // Pulling single samples lets a case stop one sample before or after a key's border,
            // which whole frames could not do.
            for (int i = 0; i < c.pulled; ++i) src.NextFrame(CvDsp::RawFrame<short>(one.data(), 1));
            EXPECT_EQ(c.left, src.UnplayedDigits());
        }
    }

    // A message thread for the players, whose ends are reported there.
    struct OnThread
    {
        iCore::MsgThread thread{"Sonorel", Platform::NormalPriority, true};
        ~OnThread() { thread.Stop(); }
        // Returns after fn has run on the thread, so the tests may capture locals by reference and
        // use the results at once.
        void Run(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(thread, fn); }
    };

    // Collects what a player reports. The mutex is needed because reports arrive on the message
    // thread while the test thread reads the list.
    struct Events
    {
        std::mutex mutex;
        std::vector<PjPlayer::Event> list;

        // The function keeps a pointer to this object, so the tests declare Events before the
        // player, and the player is destroyed first.
        PjPlayer::EventFn Fn()
        {
            return [this](PjPlayer&, PjPlayer::Event e) {
                std::lock_guard<std::mutex> lock(mutex);
                list.push_back(e);
            };
        }
        // Polls for up to 300 * 10 ms = 3 s, then returns a copy of the list. On a timeout it
        // returns what there is, and the caller's comparison fails. With a count of 0 the polling
        // ends at once and only the final 50 ms pass.
        std::vector<PjPlayer::Event> Wait(std::size_t count)
        {
            for (int i = 0; i < 300; ++i)
            {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (list.size() >= count) break;
                }
                // Sleeps outside the locked block, otherwise the reporting thread could hardly get
                // the mutex to add its event.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // A little longer: a second report would show now.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard<std::mutex> lock(mutex);
            return list;
        }
    };

    struct Pulled
    {
        pj_status_t status;
        pjmedia_frame_type type;
        std::vector<std::int16_t> samples;
    };

    // Fetches one frame the way a pjmedia clock would, but on the test's own thread, so a test
    // decides exactly how many frames a player is asked for.
    Pulled Pull(PjPlayer& player, std::size_t count = 160)
    {
        // The value 99 marks samples that nobody wrote, which keeps an untouched buffer apart from
        // real silence.
        Pulled p{0, PJMEDIA_FRAME_TYPE_NONE, std::vector<std::int16_t>(count, 99)};
        pjmedia_frame f{};
        f.buf = p.samples.data();
        // The frame size is in bytes: 160 samples of 16 bits make 320.
        f.size = count * 2;
        p.status = pjmedia_port_get_frame(&player.Port().Port(), &f);
        p.type = f.type;
        return p;
    }

    TEST(PjPlayer, DtmfKeyIsElevenFramesThenASilentLastFrame)
    {
        OnThread t;
        Events events;
        std::unique_ptr<PjPlayer> player;
        t.Run([&] {
            auto src = std::make_unique<PjShared::DtmfMediaSource>(false);
            src->Add("1");
            player = std::make_unique<PjPlayer>(TestLog(), std::move(src), events.Fn(), "PjPlayer");
        });
        std::vector<std::int16_t> tone;
        for (int i = 0; i < 11; ++i)
        {
            const Pulled p = Pull(*player);
            ASSERT_EQ(PJ_SUCCESS, p.status);
            ASSERT_EQ(PJMEDIA_FRAME_TYPE_AUDIO, p.type);
            tone.insert(tone.end(), p.samples.begin(), p.samples.end());
        }
        // The first 1440 samples, 180 ms, are taken for the tone measurement; the remaining 320 of
        // the 1760 are left out so they don't thin the shares.
        const std::vector<std::int16_t> keyTone(tone.begin(), tone.begin() + 1440);
        // The DTMF pair for "1" is 697 Hz and 1209 Hz. Two tones share the signal, so the bound
        // for each lies below one half.
        EXPECT_GT(ToneCheck::ToneShare(keyTone, 8000, 697), 0.35);
        EXPECT_GT(ToneCheck::ToneShare(keyTone, 8000, 1209), 0.35);
        // All 1760 samples are out by now, but the player learns of the end only from the next
        // request to the source.
        EXPECT_TRUE(events.Wait(0).empty()) << "not ended before the source says so";

        const Pulled last = Pull(*player);
        EXPECT_EQ(PJMEDIA_FRAME_TYPE_AUDIO, last.type);
        EXPECT_EQ(std::vector<std::int16_t>(160, 0), last.samples);
        // Further requests are refused, and they must not add another Finished: the comparison
        // below expects exactly one event for the whole run.
        for (int i = 0; i < 3; ++i)
        {
            const Pulled after = Pull(*player);
            EXPECT_EQ(PJ_EINVALIDOP, after.status);
            EXPECT_EQ(PJMEDIA_FRAME_TYPE_NONE, after.type);
        }
        EXPECT_EQ(std::vector<PjPlayer::Event>{PjPlayer::Event::Finished}, events.Wait(1));
        // The player is destroyed on the thread it was created on, which has to happen before
        // OnThread's destructor stops that thread.
        t.Run([&] { player.reset(); });
    }

    class ThrowingSource : public PjShared::PjMediaSourceBase
    {
    public:
        NextFrameResult NextFrame(const CvDsp::RawFrame<short>&) override { throw std::runtime_error("broken"); }
        // Valid parameters let the player be constructed, so the failure comes from the first
        // frame and not from the setup.
        PjShared::PjAudioParams AudioParams() const override { return {1, 8000, 16, 160}; }
    };

    // The exception must not pass through pjmedia's C call: it has to come out as a refused frame,
    // and as a single Failed event although the source is asked for three frames.
    TEST(PjPlayer, ThrowingSourceEndsThePlayerOnce)
    {
        OnThread t;
        Events events;
        std::unique_ptr<PjPlayer> player;
        t.Run([&] { player = std::make_unique<PjPlayer>(TestLog(), std::make_unique<ThrowingSource>(), events.Fn(), "x"); });
        for (int i = 0; i < 3; ++i)
        {
            const Pulled p = Pull(*player);
            EXPECT_EQ(PJ_EINVALIDOP, p.status);
            EXPECT_EQ(PJMEDIA_FRAME_TYPE_NONE, p.type);
        }
        EXPECT_EQ(std::vector<PjPlayer::Event>{PjPlayer::Event::Failed}, events.Wait(1));
        t.Run([&] { player.reset(); });
    }

    // ---- mp3 files, made here with sox and lame

    // lame's own rate choice would change the file's rate.
    std::string ResampleKhz(int rate) { return rate == 44100 ? "44.1" : std::to_string(rate / 1000); }

    // With data given, those bytes become the file as they are, and rate and channels are ignored.
    // Otherwise sox synthesises one second of sine as a wav file and lame encodes it; the shell's
    // && skips lame when sox fails, and a nonzero exit status gives false.
    bool MakeMp3(const boost::filesystem::path& mp3, int rate, int channels, const std::string& data = "")
    {
        if (!data.empty())
        {
            std::ofstream(mp3.string(), std::ios::binary) << data;
            return true;
        }
        const std::string wav = mp3.string() + ".wav";
        // For stereo the two channels carry different tones, so the decoding test can tell a real
        // mix from one channel being dropped.
        const std::string synth = channels == 1 ? "sine 440" : "sine 440 sine 660";
        const std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                " -b 16 '" + wav + "' synth 1.0 " + synth + " vol 0.5 && lame --quiet -b 128 --resample " + ResampleKhz(rate) + " '" + wav +
                                "' '" + mp3.string() + "'";
        return std::system(cmd.c_str()) == 0;
    }

    bool HaveEncoders() { return std::system("command -v sox >/dev/null && command -v lame >/dev/null") == 0; }

    TEST(MpgMediaSource, DecodesMonoAndStereoToMono)
    {
        if (!HaveEncoders()) GTEST_SKIP() << "sox or lame missing";
        TestSupport::TempDir dir;
        // The Cyrillic file name checks that a wide path with non-ASCII characters reaches the
        // decoder intact.
        const struct
        {
            const char* file;
            int rate;
            int channels;
        } cases[] = {{"mono8k.mp3", 8000, 1}, {"stereo44k.mp3", 44100, 2}, {"тон.mp3", 16000, 1}};
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.file);
            const boost::filesystem::path path = dir.Path() / boost::filesystem::path(std::string(c.file));
            ASSERT_TRUE(MakeMp3(path, c.rate, c.channels));
            Pjsua::MpgMediaSource src(path.wstring());
            const PjShared::PjAudioParams a = src.AudioParams();
            // A frame is 20 ms, one fiftieth of a second: 160 samples at 8000 Hz, 320 at 16000 and
            // 882 at 44100.
            const std::uint32_t perFrame = static_cast<std::uint32_t>(c.rate / 50);
            EXPECT_EQ(1u, a.m_channelCount);
            EXPECT_EQ(static_cast<std::uint32_t>(c.rate), a.m_clockRate);
            EXPECT_EQ(16u, a.m_bitsPerSample);
            EXPECT_EQ(perFrame, a.m_samplesPerFrame);
            // One second plus the encoder's padding, in whole frames.
            EXPECT_GE(src.Duration(), 1000);
            EXPECT_LE(src.Duration(), 1200);

            std::vector<std::int16_t> all;
            std::vector<short> buf(perFrame);
            // The source must announce running dry in two steps: first a frame that is short or
            // empty but not flagged as the end, then an end frame with no samples.
            bool sawDoneWithoutEnd = false;
            Pjsua::MpgMediaSource::NextFrameResult r;
            // 200 frames are 4 s of sound, far more than the file holds, so the loop stops even if
            // the end is not reported.
            for (int i = 0; i < 200 && !r.m_end; ++i)
            {
                r = src.NextFrame(CvDsp::RawFrame<short>(buf.data(), perFrame));
                if (!r.m_end) all.insert(all.end(), buf.begin(), buf.begin() + r.m_used);
                if (r.m_end) { EXPECT_EQ(0u, r.m_used); }
                sawDoneWithoutEnd = sawDoneWithoutEnd || (r.m_used < perFrame && !r.m_end);
            }
            EXPECT_TRUE(r.m_end);
            EXPECT_TRUE(sawDoneWithoutEnd);
            EXPECT_NEAR(static_cast<double>(c.rate), static_cast<double>(all.size()), c.rate * 0.15);
            // A quarter of a second taken away from the file's start, where encoder padding would
            // disturb the measurement: samples 2000 to 4000 at 8000 Hz.
            const std::vector<std::int16_t> middle(all.begin() + c.rate / 4, all.begin() + c.rate / 2);
            // A mono file holds one tone, which must dominate; in the stereo file 440 Hz shares
            // the mix with 660 Hz, hence the lower bound.
            EXPECT_GT(ToneCheck::ToneShare(middle, c.rate, 440), c.channels == 1 ? 0.8 : 0.35);
            if (c.channels == 2) { EXPECT_GT(ToneCheck::ToneShare(middle, c.rate, 660), 0.35) << "both channels mixed"; }
        }
    }

    TEST(MpgMediaSource, RefusesFilesItCannotDecode)
    {
        TestSupport::TempDir dir;
        // Written out with try and catch because the message is checked as well: it must begin
        // with the mpg123 error and name the call that failed.
        try
        {
            Pjsua::MpgMediaSource src((dir.Path() / "missing.mp3").wstring());
            ADD_FAILURE() << "opened a missing file";
        }
        catch (const Pjsua::MpgMediaSource::Mpg123MediaStreamException& e)
        {
            EXPECT_EQ(0u, e.Message().find(L"mpg123 error '")) << e.Message();
            EXPECT_NE(std::wstring::npos, e.Message().find(L"' in mpg123_open")) << e.Message();
        }
        const boost::filesystem::path broken = dir.Path() / "broken.mp3";
        // The data is not empty, so the zero rate and channel count go unused and neither sox nor
        // lame is needed.
        ASSERT_TRUE(MakeMp3(broken, 0, 0, std::string(4096, '\x5a')));
        EXPECT_THROW(Pjsua::MpgMediaSource(broken.wstring()), Pjsua::MpgMediaSource::Mpg123MediaStreamException);
    }
}
