// Voice chain: cost per 10 ms frame (one played and one captured frame) of the echo cancellers
// at 16, 32 and 48 kHz, through our wrappers and bare, beside speexdsp's echo canceller
// (2048 taps) with its residual-echo suppression; the echo removal (ERLE) each reaches on the
// same synthetic room is shown as a counter.
//   Goals: our wrappers add at most 5 % over the bare libraries; AEC3 removes at least 10 dB
//   more echo than speexdsp's full chain.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <api/audio/echo_control.h>
#include <modules/audio_processing/audio_buffer.h>
#include <modules/audio_processing/include/audio_processing.h>

#include "../tests/PjsAudioDev/VoiceChainTestUtils.h"
#include "PjsAudioDev/aec/sbacp/SBACPAec.h"
#include "PjsAudioDev/aec/webrtc/WebRtcAec.h"
#include "SBACP/Sbacp.h"

using namespace VoiceChainTest;

namespace
{
    // At 100 frames a second the run is 500 frames; with c_measureFrom at 3.0, frames 300 to 499
    // are measured and the earlier ones leave the canceller time to adapt.
    constexpr double c_seconds = 5.0;
    constexpr double c_measureFrom = 3.0;

    // Far end, near end (room echo plus noise 40 dB down) as 16-bit frames.
    struct Signals
    {
        // A rate of 0 marks an entry that GetSignals has yet to fill; n is the samples in 10 ms,
        // e.g. 160 at 16000.
        unsigned rate = 0;
        unsigned n = 0;
        std::vector<short> far, near;
        // Needs n set, so call it on a filled entry; the division drops a trailing partial frame.
        std::size_t Frames() const { return far.size() / n; }
    };

    // Builds the signals for a rate on the first request and then hands out the same entry. The
    // reference stays valid when other rates are added, because std::map doesn't move its
    // elements. There is no lock around the cache.
    const Signals& GetSignals(unsigned rate)
    {
        static std::map<unsigned, Signals> cache;
        Signals& s = cache[rate];
        if (s.rate == 0)
        {
            s.rate = rate;
            s.n = rate / 100;
            const Signal far = SpeechLike(rate, c_seconds, 1, -20.0, 120.0);
            const Signal echo = RoomEcho(far, rate, 40.0, 100.0, 6.0, 2);
            const Signal noise = WhiteNoise(far.size(), -60.0, 3);
            for (std::size_t i = 0; i < far.size(); ++i)
            {
                s.far.push_back(ToShort(far[i]));
                s.near.push_back(ToShort(echo[i] + noise[i]));
            }
        }
        return s;
    }

    // One canceller as the benchmark drives it: a played frame, then a captured frame that
    // is rewritten in place.
    class ICanceller
    {
    public:
        virtual ~ICanceller() = default;
        // Both buffers hold one 10 ms frame and both may be overwritten, spk too, so callers pass
        // copies of any signal they need again.
        virtual void Frame(short* spk, short* mic) = 0;
    };

    class OurAec : public ICanceller
    {
    public:
        // Takes ownership of aec; n must be the frame length aec was created with, which Make
        // ensures by passing the same value to both.
        OurAec(std::unique_ptr<PjsAudioDev::IAec> aec, unsigned n) : m_aec(std::move(aec)), m_n(n) {}
        void Frame(short* spk, short* mic) override
        {
            CvDsp::RawFrame<short> s(spk, m_n), m(mic, m_n);
            // The played frame goes in first, so the canceller has the reference before the
            // captured frame that holds its echo.
            m_aec->ProcessSpkFrame(s);
            m_aec->ProcessMicFrame(m);
        }

    private:
        std::unique_ptr<PjsAudioDev::IAec> m_aec;
        unsigned m_n;
    };

    class BareAec3 : public ICanceller
    {
    public:
        // Input, buffer and output rates are all equal, so the buffers don't resample. m_ec is
        // made by m_factory, so m_factory has to stay declared before it.
        explicit BareAec3(unsigned rate)
            : m_config(static_cast<int>(rate), 1, false),
              m_spk(rate, 1, rate, 1, rate, 1),
              m_mic(rate, 1, rate, 1, rate, 1),
              m_factory(webrtc::EchoCanceller3Config()),
              m_ec(m_factory.Create(static_cast<int>(rate), 1, 1))
        {
        }
        void Frame(short* spk, short* mic) override
        {
            m_spk.CopyFrom(spk, m_config);
            // AEC3 works on 16 kHz bands: at 16000 there is a single band and nothing to split, at
            // 32000 there are two and at 48000 three.
            if (m_spk.num_bands() > 1) m_spk.SplitIntoFrequencyBands();
            m_ec->AnalyzeRender(&m_spk);
            m_mic.CopyFrom(mic, m_config);
            if (m_mic.num_bands() > 1) m_mic.SplitIntoFrequencyBands();
            // The false says that the capture level was not changed since the last frame.
            m_ec->ProcessCapture(&m_mic, false);
            // The result is in the bands; without merging them, CopyTo would return the full-band
            // samples from before the cancellation.
            if (m_mic.num_bands() > 1) m_mic.MergeFrequencyBands();
            m_mic.CopyTo(m_config, mic);
        }

    private:
        webrtc::StreamConfig m_config;
        webrtc::AudioBuffer m_spk, m_mic;
        webrtc::EchoCanceller3Factory m_factory;
        std::unique_ptr<webrtc::EchoControl> m_ec;
    };

    // The library with the same conversions, without lock, order check or probe output.
    class BareSbacp : public ICanceller
    {
    public:
        // The size is fixed at 10 ms of 16 kHz audio, so this class fits a rate of 16000 alone.
        BareSbacp() : m_in(160), m_out(160) {}
        void Frame(short* spk, short* mic) override
        {
            for (int i = 0; i < 160; ++i) m_in[i] = spk[i];
            m_lib.ProcessRxFrame(m_in.data(), m_out.data());
            // The played frame is replaced by the library's output, after which m_in and m_out are
            // free to be reused for the microphone.
            for (int i = 0; i < 160; ++i) spk[i] = PjsAudioDev::SBACPAec::FloatToSample(m_out[i]);
            for (int i = 0; i < 160; ++i) m_in[i] = mic[i];
            float* const mics[1] = {m_in.data()};
            m_lib.ProcessTxFrame(mics, m_out.data());
            for (int i = 0; i < 160; ++i) mic[i] = PjsAudioDev::SBACPAec::FloatToSample(m_out[i]);
        }

    private:
        SBACP::C_SBACP m_lib;
        std::vector<float> m_in, m_out;
    };

    class SpeexChain : public ICanceller
    {
    public:
        SpeexChain(unsigned rate, unsigned n) : m_out(n)
        {
            // The tail is counted in samples, so its duration shrinks as the rate grows: 2048 taps
            // are 128 ms at 16000 but about 43 ms at 48000.
            m_echo = speex_echo_state_init(static_cast<int>(n), 2048);
            int r = static_cast<int>(rate);
            // A new echo state assumes 8000 Hz until told otherwise; the call takes a pointer to
            // int, hence the copy in r.
            speex_echo_ctl(m_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
            m_pre = speex_preprocess_state_init(static_cast<int>(n), static_cast<int>(rate));
            // This link is what turns on residual-echo suppression; the preprocessor keeps the
            // pointer and reads the echo state on each run.
            speex_preprocess_ctl(m_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, m_echo);
        }
        ~SpeexChain() override
        {
            // The preprocessor goes first because it refers to m_echo.
            speex_preprocess_state_destroy(m_pre);
            speex_echo_state_destroy(m_echo);
        }
        void Frame(short* spk, short* mic) override
        {
            // The captured frame comes before the played one in this call. The output needs a
            // buffer of its own, which the preprocessor then changes in place before it is copied
            // back to mic.
            speex_echo_cancellation(m_echo, mic, spk, m_out.data());
            speex_preprocess_run(m_pre, m_out.data());
            std::copy(m_out.begin(), m_out.end(), mic);
        }

    private:
        SpeexEchoState* m_echo;
        SpeexPreprocessState* m_pre;
        std::vector<short> m_out;
    };

    enum Kind { kOurAec3, kBareAec3, kOurSbacp, kBareSbacp, kSpeex };

    CvLogV2::Log& BenchLog()
    {
        static CvLogV2::Log log(CvLogV2::GetRootLog(), "VoiceChainBench");
        return log;
    }

    // Each call gives a new canceller with nothing learned yet, so the ERLE run and the timed run
    // don't affect each other.
    std::unique_ptr<ICanceller> Make(Kind kind, unsigned rate)
    {
        const unsigned n = rate / 100;
        switch (kind)
        {
        case kOurAec3: return std::make_unique<OurAec>(PjsAudioDev::CreateWebRTCAec(BenchLog(), n, rate), n);
        case kBareAec3: return std::make_unique<BareAec3>(rate);
        case kOurSbacp: return std::make_unique<OurAec>(PjsAudioDev::CreateSBACPAec(BenchLog(), n, 0, rate), n);
        case kBareSbacp: return std::make_unique<BareSbacp>();
        case kSpeex: return std::make_unique<SpeexChain>(rate, n);
        }
        return nullptr;
    }

    // ERLE over the last two seconds of a fresh canceller's run; once per kind and rate.
    double Erle(Kind kind, unsigned rate)
    {
        // The benchmark library may call BM_Canceller several times while it settles the iteration
        // count; the cache keeps the 500-frame run from being repeated each time.
        static std::map<std::pair<int, unsigned>, double> cache;
        const auto key = std::make_pair(static_cast<int>(kind), rate);
        if (auto i = cache.find(key); i != cache.end()) return i->second;
        const Signals& s = GetSignals(rate);
        auto c = Make(kind, rate);
        std::vector<short> spk(s.n), mic(s.n);
        double in = 0, out = 0;
        const std::size_t from = static_cast<std::size_t>(c_measureFrom * 100);
        for (std::size_t f = 0; f < s.Frames(); ++f)
        {
            // Frame overwrites its buffers while the signals are shared between cancellers, so it
            // gets copies.
            std::copy_n(&s.far[f * s.n], s.n, spk.begin());
            std::copy_n(&s.near[f * s.n], s.n, mic.begin());
            c->Frame(spk.data(), mic.data());
            if (f < from) continue;
            for (unsigned i = 0; i < s.n; ++i)
            {
                in += double(s.near[f * s.n + i]) * s.near[f * s.n + i];
                // The input sum takes the untouched near end and this one the processed frame,
                // over the same samples. Both include the room noise, so a canceller that also
                // suppresses noise scores higher.
                out += double(mic[i]) * mic[i];
            }
        }
        // The floor of 1.0 avoids a division by zero when the output is pure silence.
        return cache[key] = Db(in / std::max(out, 1.0));
    }

    // One iteration is one frame pair, so the reported time is directly the cost per 10 ms.
    void BM_Canceller(benchmark::State& state, Kind kind)
    {
        const unsigned rate = static_cast<unsigned>(state.range(0));
        const Signals& s = GetSignals(rate);
        // Runs before the timed loop, so it adds nothing to the measured time.
        state.counters["erle_db"] = Erle(kind, rate);
        auto c = Make(kind, rate);
        // Working copies of the whole run, refreshed (untimed) when it starts over.
        std::vector<short> spk, mic;
        std::size_t f = 0;
        for (auto _ : state)
        {
            // Frame has rewritten the copies by the end of a pass; without a refresh the next pass
            // would feed in audio that was already processed. The first iteration also fills them
            // here.
            if (f == 0)
            {
                state.PauseTiming();
                spk = s.far;
                mic = s.near;
                state.ResumeTiming();
            }
            c->Frame(&spk[f * s.n], &mic[f * s.n]);
            benchmark::DoNotOptimize(mic.data());
            // After frame 499 of 500 this returns to 0; the canceller itself keeps its state
            // across the wrap.
            f = (f + 1) % s.Frames();
        }
    }

    void Rates(benchmark::internal::Benchmark* b) { b->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond); }

    BENCHMARK_CAPTURE(BM_Canceller, Aec3Ours, kOurAec3)->Apply(Rates);
    BENCHMARK_CAPTURE(BM_Canceller, Aec3Bare, kBareAec3)->Apply(Rates);
    // Both SBACP variants run at 16000 alone, since the bare one handles 160 samples per frame
    // whatever the rate.
    BENCHMARK_CAPTURE(BM_Canceller, SbacpOurs, kOurSbacp)->Arg(16000)->Unit(benchmark::kMicrosecond);
    BENCHMARK_CAPTURE(BM_Canceller, SbacpBare, kBareSbacp)->Arg(16000)->Unit(benchmark::kMicrosecond);
    BENCHMARK_CAPTURE(BM_Canceller, Speex2048, kSpeex)->Apply(Rates);
}

BENCHMARK_MAIN();
