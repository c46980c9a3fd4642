// Speex through the engine when a far end's steady tone (hold music, ring-back) loses a packet.
//
// The built engine runs on a private PulseAudio daemon; a far end on 127.0.0.1 sends it a tone
// in narrowband speex packets (libspeex at quality 8, complexity 2, as pjmedia's codec opens
// it), one 20 ms frame each, and one packet never leaves. The speaker's monitor is recorded in
// 10 ms windows. Against the median window from 1.5 s after the tone first sounds to the loss:
// "start_db", the loudest 100 ms before the loss (the decoder starting out of step swells it);
// "after_db", the loudest 100 ms after the loss; "later_db", the median window from 1 s after
// the loss; "clipped", windows after the onset with a sample at full scale.
// Options after the benchmark's own: --seconds=8 --loss_ms=4000; --late_ms=LO-HI sends each
// packet a random LO..HI ms after its time (seed 7), as a far end's own scheduling does;
// --log_dir=DIR keeps each call's engine log, pjmedia's jitter buffer lines included, there.
// No figure is held to a goal here; the program fails only when a call fails.

#include <speex/speex.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchDaemon.h"
#include "BenchFlag.h"
#include "Support/RtpPacket.h"
#include "ToneCall.h"

namespace
{
    constexpr int c_pt = 97;
    constexpr unsigned c_frame = 160;    // 20 ms at 8 kHz

    struct Options
    {
        int seconds = 8;
        int lossMs = 4000;
        int lateMinMs = 0, lateMaxMs = 0;
        std::string logDir;
    } g_options;
    std::mt19937 g_lateRng(7);
    int g_failedCalls = 0;

    std::string Sdp(int port)
    {
        const std::string pt = std::to_string(c_pt);
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
               std::to_string(port) + " RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " speex/8000\r\na=sendrecv\r\n";
    }

    // The far end's packets: the tone in speex frames, one a packet, every 20 ms.
    std::vector<std::vector<unsigned char>> TonePackets(double hz, unsigned frames)
    {
        void* enc = speex_encoder_init(&speex_nb_mode);
        int quality = 8, complexity = 2;
        speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
        speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &complexity);
        SpeexBits bits;
        speex_bits_init(&bits);
        std::vector<std::vector<unsigned char>> packets;
        std::vector<spx_int16_t> pcm(c_frame);
        for (unsigned f = 0; f < frames; ++f)
        {
            for (unsigned i = 0; i < c_frame; ++i)
                pcm[i] = static_cast<spx_int16_t>(
                    std::lround(3000.0 * std::sin(2.0 * M_PI * hz * (f * c_frame + i) / 8000.0)));
            speex_bits_reset(&bits);
            speex_encode_int(enc, pcm.data(), &bits);
            std::vector<unsigned char> pkt(200);
            pkt.resize(static_cast<std::size_t>(
                speex_bits_write(&bits, reinterpret_cast<char*>(pkt.data()), static_cast<int>(pkt.size()))));
            packets.push_back(pkt);
        }
        speex_bits_destroy(&bits);
        speex_encoder_destroy(enc);
        return packets;
    }

    struct Result
    {
        std::string why;
        double startDb = 0, afterDb = 0, laterDb = 0;
        unsigned clipped = 0;
    };

    double Db(double powerRatio) { return 10.0 * std::log10(std::max(powerRatio, 1e-12)); }

    // The loudest mean power of 10 windows in [from, to).
    double Loudest100ms(const std::vector<ToneCall::Window>& w, std::size_t from, std::size_t to)
    {
        double best = 0;
        for (std::size_t i = from; i + 10 <= to; ++i)
        {
            double p = 0;
            for (std::size_t k = i; k < i + 10; ++k) p += w[k].power;
            best = std::max(best, p / 10);
        }
        return best;
    }

    Result RunCall(double hz)
    {
        Result r;
        const unsigned frames = static_cast<unsigned>(g_options.seconds) * 50;
        const unsigned lost = static_cast<unsigned>(g_options.lossMs) / 20;
        const auto packets = TonePackets(hz, frames);
        std::vector<ToneCall::Out> out;
        std::uniform_int_distribution<int> lateUs(g_options.lateMinMs * 1000, g_options.lateMaxMs * 1000);
        for (unsigned f = 0; f < frames; ++f)
            if (f != lost)
                out.push_back({static_cast<std::int64_t>(f) * 20000 + lateUs(g_lateRng),
                               TestSupport::RtpPacket(c_pt, 300 + f, 0x10000u + f * c_frame, 0x5bee, packets[f])});
        // Info of every node: pjmedia's stream lines come through the engine's log at that level.
        const std::string config = "SN_DelayExit = 0\r\nAecAudioDelayMaxMs = 0\r\n" +
                                   std::string(g_options.logDir.empty() ? "" : "LogToCout = true\r\nLogNodes = R = 3\r\n");
        const ToneCall::Played played =
            ToneCall::Run("speex-loss-bench", config, Sdp(ToneCall::c_engineRtpPort), Sdp, out);
        if (!g_options.logDir.empty())
        {
            static int call = 0;
            std::ofstream(g_options.logDir + "/call" + std::to_string(++call) + "-" +
                          std::to_string(static_cast<int>(hz)) + "Hz.log")
                << played.engineOutput;
        }
        if (!played.why.empty())
        {
            r.why = played.why;
            return r;
        }
        const std::vector<ToneCall::Window>& w = played.windows;
        const std::size_t onset = ToneCall::Onset(w, 300.0 * 300.0);
        const std::size_t loss = onset + lost * 2, end = std::min(w.size(), onset + frames * 2 - 50);
        if (loss + 150 >= end || onset + 150 >= loss)
        {
            r.why = "the tone was not heard at the speaker (" + std::to_string(w.size()) + " windows recorded)";
            return r;
        }
        const double before = ToneCall::MedianPower(w, onset + 150, loss);
        r.startDb = Db(Loudest100ms(w, onset, loss) / before);
        r.afterDb = Db(Loudest100ms(w, loss, end) / before);
        r.laterDb = Db(ToneCall::MedianPower(w, loss + 100, end) / before);
        r.clipped = static_cast<unsigned>(std::count_if(w.begin() + static_cast<long>(onset), w.begin() + static_cast<long>(end),
                                                        [](const ToneCall::Window& x) { return x.peak >= 32767; }));
        return r;
    }

    void RunCase(benchmark::State& state, double hz)
    {
        if (!BenchDaemon::Ready(state)) return;
        Result r;
        for (auto _ : state) r = RunCall(hz);
        if (!r.why.empty())
        {
            ++g_failedCalls;
            state.SkipWithError(r.why.c_str());
            return;
        }
        state.counters["start_db"] = r.startDb;
        state.counters["after_db"] = r.afterDb;
        state.counters["later_db"] = r.laterDb;
        state.counters["clipped"] = r.clipped;
    }
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i)
    {
        std::string v;
        if (BenchFlag(argv[i], "seconds", v)) g_options.seconds = std::atoi(v.c_str());
        else if (BenchFlag(argv[i], "loss_ms", v)) g_options.lossMs = std::atoi(v.c_str());
        else if (BenchFlag(argv[i], "late_ms", v))
        {
            const auto dash = v.find('-');
            g_options.lateMinMs = std::max(0, std::atoi(v.c_str()));
            g_options.lateMaxMs = std::max(g_options.lateMinMs,
                                           dash == std::string::npos ? g_options.lateMinMs : std::atoi(v.c_str() + dash + 1));
        }
        else if (BenchFlag(argv[i], "log_dir", v)) g_options.logDir = v;
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    g_options.seconds = std::max(4, g_options.seconds);
    g_options.lossMs = std::clamp(g_options.lossMs, 2000, g_options.seconds * 1000 - 2000);
    for (double hz : {400.0, 700.0, 1000.0, 1150.0})
        benchmark::RegisterBenchmark(("BM_SpeexLoss/" + std::to_string(static_cast<int>(hz)) + "Hz").c_str(),
                                     [hz](benchmark::State& state) { RunCase(state, hz); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failedCalls > 0 ? 1 : 0;
}
