/*
 * Moves 16-bit samples through the SDK's encoder and decoder and scores what comes back. Control
 * turns a Settings into the SDK's own struct, an Encoder carries one stream's state from call to
 * call, and EncodeAll feeds it 20 ms at a time. DecodeAll runs the resulting packets, in order,
 * through a single decoder. BestDelay comes before SegSnr, which needs the offset between input
 * and decoded audio. SpeechLike and ReadPcm supply the input.
 */
#pragma once

// Drives the library's encoder and decoder through the SDK interface for the encoder tests:
// whole streams of 16-bit samples in, packets and decoded audio out, and the measures the
// tests compare (segmental SNR, bit rate).

#include "Silk/SKP_Silk_SDK_API.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace SilkEncTest
{
    using Packet = std::vector<std::uint8_t>;

    // Rates are in Hz, bitRate in bit/s and loss in percent; a test changes just the fields it is
    // about.
    struct Settings
    {
        int apiRate = 16000;
        int maxInternalRate = 16000;
        int packetMs = 20;
        int bitRate = 20000;
        int loss = 0;
        int complexity = 2;
        int fec = 0;
        int dtx = 0;
    };

    inline SKP_SILK_SDK_EncControlStruct Control(const Settings& s)
    {
        SKP_SILK_SDK_EncControlStruct c{};
        c.API_sampleRate = s.apiRate;
        c.maxInternalSampleRate = s.maxInternalRate;
        // The SDK counts packet length in samples at the API rate: 40 ms at 16000 Hz gives 640.
        // Multiplying first keeps 20 ms at 44100 Hz exact, at 882.
        c.packetSize = s.packetMs * s.apiRate / 1000;
        c.bitRate = s.bitRate;
        c.packetLossPercentage = s.loss;
        c.complexity = s.complexity;
        c.useInBandFEC = s.fec;
        c.useDTX = s.dtx;
        return c;
    }

    class Encoder
    {
    public:
        Encoder()
        {
            SKP_int32 size = 0;
            SKP_Silk_SDK_Get_Encoder_Size(&size);
            // 64-bit words give the state 8-byte alignment. The division rounds down, so the extra
            // word covers a remainder: 20 bytes need 2 + 1 words.
            m_state.resize(static_cast<std::size_t>(size) / sizeof(std::uint64_t) + 1);
            SKP_SILK_SDK_EncControlStruct status{};
            SKP_Silk_SDK_InitEncoder(m_state.data(), &status);
        }

        void* State() { return m_state.data(); }

        // One call with `n` samples; returns the result code, the packet (maybe empty) in `out`.
        int Encode(const SKP_SILK_SDK_EncControlStruct& c, const std::int16_t* in, int n, Packet& out,
            int capacity = 1250)
        {
            out.assign(static_cast<std::size_t>(capacity), 0);
            // In and out: the room in the buffer before the call, the packet's length after it.
            // The capacity has to fit in 16 bits.
            SKP_int16 nBytes = static_cast<SKP_int16>(capacity);
            const int ret = SKP_Silk_SDK_Encode(m_state.data(), &c, in, n, out.data(), &nBytes);
            // A length of 0 leaves the packet empty, which is how callers see that this call
            // completed no packet.
            out.resize(static_cast<std::size_t>(nBytes));
            return ret;
        }

    private:
        std::vector<std::uint64_t> m_state;
    };

    // Encodes `pcm` 20 ms per call; returns the packets (empty entries for calls without one).
    inline std::vector<Packet> EncodeAll(const std::vector<std::int16_t>& pcm, const Settings& s)
    {
        Encoder enc;
        const SKP_SILK_SDK_EncControlStruct c = Control(s);
        const int frame = s.apiRate / 50;
        std::vector<Packet> packets;
        // A tail shorter than 20 ms is not encoded.
        for (std::size_t i = 0; i + static_cast<std::size_t>(frame) <= pcm.size(); i += static_cast<std::size_t>(frame))
        {
            Packet p;
            const int ret = enc.Encode(c, &pcm[i], frame, p);
            // A failed call is recorded and the loop goes on. The macro is GoogleTest's, so its
            // header must be included before this one.
            if (ret != 0)
                ADD_FAILURE() << "encode returned " << ret << " at sample " << i;
            // Calls that give no packet add nothing to the result: with 60 ms packets, three calls
            // add one entry.
            if (!p.empty())
                packets.push_back(std::move(p));
        }
        return packets;
    }

    // Decodes every frame of every packet at `rate`.
    inline std::vector<std::int16_t> DecodeAll(const std::vector<Packet>& packets, int rate)
    {
        SKP_int32 size = 0;
        SKP_Silk_SDK_Get_Decoder_Size(&size);
        std::vector<std::uint64_t> state(static_cast<std::size_t>(size) / 8 + 1);
        SKP_Silk_SDK_InitDecoder(state.data());
        SKP_SILK_SDK_DecControlStruct dc{};
        dc.API_sampleRate = rate;
        std::vector<std::int16_t> out;
        for (const Packet& p : packets)
        {
            // A packet can hold several 20 ms frames, so the same bytes are passed in again while
            // the decoder reports more. The counter stops after five passes, the 100 ms of the
            // longest packet.
            int frames = 0;
            do
            {
                // 20 ms at 48 kHz is 960 samples; the buffer holds twice that.
                std::int16_t buf[960 * 2];
                SKP_int16 n = 0;
                const int ret = SKP_Silk_SDK_Decode(state.data(), &dc, 0, p.data(), static_cast<SKP_int32>(p.size()), buf, &n);
                if (ret != 0)
                    ADD_FAILURE() << "decode returned " << ret;
                out.insert(out.end(), buf, buf + n);
            } while (dc.moreInternalDecoderFrames && ++frames < 5);
        }
        return out;
    }

    // Mean over 20 ms segments of 10 log10(signal / error), each segment's value kept within
    // -10 ... 35 dB (silent segments skipped), after the best alignment within +-maxDelay.
    inline double SegSnr(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& test, int rate,
        int delay)
    {
        const int seg = rate / 50;
        double sum = 0.0;
        int count = 0;
        // Both bounds are needed: the read from test is shifted by delay, so it ends that much
        // later than the one from ref.
        for (std::size_t start = 0; start + static_cast<std::size_t>(seg + delay) <= test.size() &&
             start + static_cast<std::size_t>(seg) <= ref.size();
             start += static_cast<std::size_t>(seg))
        {
            double sig = 0.0, err = 0.0;
            for (int i = 0; i < seg; ++i)
            {
                const double r = ref[start + static_cast<std::size_t>(i)];
                const double t = test[start + static_cast<std::size_t>(i + delay)];
                sig += r * r;
                err += (r - t) * (r - t);
            }
            // Skips segments whose mean square is below 100, an RMS of 10; at 16 kHz that is a sum
            // below 32000.
            if (sig < seg * 100.0)
                continue;
            // Adding 1 keeps the division defined when the error is zero; the clamp then holds
            // such a segment at 35 dB.
            sum += std::clamp(10.0 * std::log10(sig / (err + 1.0)), -10.0, 35.0);
            ++count;
        }
        return count ? sum / count : 0.0;
    }

    // The delay (samples) that maximises the cross-correlation of test against ref.
    inline int BestDelay(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& test, int maxDelay)
    {
        int best = 0;
        double bestC = -1e300;
        // Leaves room for the largest shift, so each delay is scored over the same number of
        // products. Both signals must be at least maxDelay long.
        const std::size_t n = std::min(ref.size(), test.size()) - static_cast<std::size_t>(maxDelay);
        for (int d = 0; d <= maxDelay; ++d)
        {
            double c = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                c += static_cast<double>(ref[i]) * test[i + static_cast<std::size_t>(d)];
            // The strict comparison keeps the shortest delay on a tie.
            if (c > bestC)
            {
                bestC = c;
                best = d;
            }
        }
        return best;
    }

    inline double BitRate(const std::vector<Packet>& packets, double seconds)
    {
        std::size_t bytes = 0;
        for (const Packet& p : packets)
            bytes += p.size();
        return 8.0 * static_cast<double>(bytes) / seconds;
    }

    // Speech-like test signal: a glottal-pulse train with a slowly gliding pitch through two
    // formant resonators, in syllables separated by short pauses, plus a little noise.
    inline std::vector<std::int16_t> SpeechLike(int rate, double seconds, unsigned seed = 1)
    {
        const std::size_t n = static_cast<std::size_t>(rate * seconds);
        std::vector<std::int16_t> out(n);
        double phase = 0.0;
        double y1[2] = {}, y2[2] = {};
        unsigned rnd = seed;
        for (std::size_t i = 0; i < n; ++i)
        {
            const double t = static_cast<double>(i) / rate;
            const double f0 = 120.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
            // Phase counts pitch periods. At 120 Hz and 16 kHz it passes 1 about every 133
            // samples, which fires one pulse.
            phase += f0 / rate;
            double e = 0.0;
            if (phase >= 1.0)
            {
                // Subtracting instead of zeroing keeps the fraction, so rounding to whole samples
                // does not shift the mean pitch.
                phase -= 1.0;
                e = 1.0;
            }
            // Unsigned arithmetic wraps by definition, so a given seed repeats the same noise.
            rnd = rnd * 1103515245u + 12345u;
            e += 0.02 * (static_cast<double>((rnd >> 8) & 0xFFFF) / 32768.0 - 1.0);
            // Each half second has 0.38 s of sound and 0.12 s of pause. The gate sits before the
            // resonators, so they ring out instead of being cut off.
            const double syll = std::fmod(t, 0.5) < 0.38 ? 1.0 : 0.0;
            double x = e * syll;
            const double formants[2] = {700.0, 1200.0};
            for (int k = 0; k < 2; ++k)
            {
                const double r = 0.97;
                const double w = 2.0 * std::numbers::pi * formants[k] / rate;
                // A two-pole resonator, stable because r is below 1. The first one's output feeds
                // the second, and y1 and y2 keep each one's last two outputs between samples.
                const double y = x + 2.0 * r * std::cos(w) * y1[k] - r * r * y2[k];
                y2[k] = y1[k];
                y1[k] = y;
                x = y;
            }
            // Clamping before the cast keeps the value within 16 bits.
            out[i] = static_cast<std::int16_t>(std::clamp(x * 60.0, -32000.0, 32000.0));
        }
        return out;
    }

    inline std::vector<std::int16_t> ReadPcm(const std::string& path)
    {
        std::vector<std::int16_t> pcm;
        // A file that cannot be opened gives an empty vector, which callers can test for.
        if (FILE* f = std::fopen(path.c_str(), "rb"))
        {
            std::int16_t buf[4096];
            std::size_t got;
            while ((got = std::fread(buf, sizeof(std::int16_t), 4096, f)) > 0)
                pcm.insert(pcm.end(), buf, buf + got);
            std::fclose(f);
        }
        return pcm;
    }
}
