#pragma once

// Synthetic echo scenarios for the transmit chain: far-end noise signals, an echo path made
// of a bulk delay and an exponentially decaying tail, a near-end noise floor, and a harness
// that runs the engine frame by frame and records what it saw and what it sent. Used by the
// unit tests and by the chain benchmark.

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpDefs.h"

namespace EchoScenario
{
    constexpr int c_Fs = SBACP::c_SampleRate;
    constexpr int c_Frame = SBACP::c_FrameSize;
    constexpr int c_BankDelay = 480;   // analysis plus synthesis, samples

    inline double DbfsToRms(double dbfs) { return 32768.0 * std::pow(10.0, dbfs / 20.0); }

    inline void ScaleToRms(std::vector<float>& x, double rms)
    {
        double e = 0;
        for (float v : x) e += double(v) * v;
        const double g = e > 0 ? rms / std::sqrt(e / double(x.size())) : 0.0;
        for (float& v : x) v = float(v * g);
    }

    // Second-order high-pass (RBJ), so that nothing below the processed bands dominates.
    inline void HighPass(std::vector<float>& x, double fc)
    {
        const double w = 2 * M_PI * fc / c_Fs, cw = std::cos(w), al = std::sin(w) / (2 * 0.7071);
        const double a0 = 1 + al, b0 = (1 + cw) / 2 / a0, b1 = -(1 + cw) / a0, a1 = -2 * cw / a0, a2 = (1 - al) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : x)
        {
            const double y = b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = float(y);
        }
    }

    inline std::vector<float> White(size_t n, double dbfs, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<float> d(0.0f, 1.0f);
        std::vector<float> x(n);
        for (auto& v : x) v = d(gen);
        ScaleToRms(x, DbfsToRms(dbfs));
        return x;
    }

    // Pink noise (a sum of first-order sections), high-passed at 150 Hz.
    inline std::vector<float> Pink(size_t n, double dbfs, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<double> d(0.0, 1.0);
        std::vector<float> x(n);
        double b[7] = {};
        for (auto& v : x)
        {
            const double w = d(gen);
            b[0] = 0.99886 * b[0] + w * 0.0555179;
            b[1] = 0.99332 * b[1] + w * 0.0750759;
            b[2] = 0.96900 * b[2] + w * 0.1538520;
            b[3] = 0.86650 * b[3] + w * 0.3104856;
            b[4] = 0.55000 * b[4] + w * 0.5329522;
            b[5] = -0.7616 * b[5] - w * 0.0168980;
            v = float(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362);
            b[6] = w * 0.115926;
        }
        HighPass(x, 150.0);
        ScaleToRms(x, DbfsToRms(dbfs));
        return x;
    }

    // Speech-shaped noise: a long-term speech spectrum (flat to 500 Hz, then falling) with a
    // syllabic envelope (about 4 syllables a second) and a short pause every 2 s.
    inline std::vector<float> SpeechLike(size_t n, double dbfs, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<double> d(0.0, 1.0);
        std::vector<float> x(n);
        double s1 = 0, s2 = 0;
        const double a = std::exp(-2 * M_PI * 500.0 / c_Fs), a2 = std::exp(-2 * M_PI * 2500.0 / c_Fs);
        for (size_t i = 0; i < n; ++i)
        {
            s1 = a * s1 + (1 - a) * d(gen);
            s2 = a2 * s2 + (1 - a2) * d(gen);
            const double t = double(i) / c_Fs + 0.37 * seed;
            const double syllable = std::abs(std::sin(M_PI * 4.0 * t));
            const double env = std::fmod(t, 2.0) < 1.7 ? 0.1 + 0.9 * syllable * syllable : 0.0;
            x[i] = float((s1 * 3.0 + s2 * 0.5) * env);
        }
        HighPass(x, 120.0);
        ScaleToRms(x, DbfsToRms(dbfs));
        return x;
    }

    // Bulk delay plus an exponentially decaying noise tail of the given RT60; the total gain
    // (energy of the response) is -erlDb.
    struct EchoPath
    {
        int bulk = 0;
        std::vector<float> tail;   // taps from `bulk` on
    };

    inline EchoPath MakeEchoPath(double bulkMs, double rt60Ms, double erlDb, unsigned seed, int tailLen = 1280)
    {
        EchoPath p;
        p.bulk = int(std::lround(bulkMs * c_Fs / 1000.0));
        p.tail.resize(size_t(tailLen));
        std::mt19937 gen(seed);
        std::normal_distribution<double> d(0.0, 1.0);
        const double tau = rt60Ms / 1000.0 * c_Fs / 6.9078;   // amplitude e-folding, samples
        double e = 0;
        for (int i = 0; i < tailLen; ++i)
        {
            const double v = d(gen) * std::exp(-double(i) / tau);
            p.tail[size_t(i)] = float(v);
            e += v * v;
        }
        const double g = std::pow(10.0, -erlDb / 20.0) / std::sqrt(e);
        for (auto& v : p.tail) v = float(v * g);
        return p;
    }

    // Streaming convolution of the played signal with the echo path.
    class EchoRoom
    {
    public:
        explicit EchoRoom(EchoPath p) : m_path(std::move(p)), m_played(c_History, 0.0f) {}
        void SetPath(EchoPath p) { m_path = std::move(p); }

        // Appends one played frame and returns the echo of that frame.
        void Frame(const float* played, float* echo)
        {
            for (int n = 0; n < c_Frame; ++n)
            {
                m_played[m_pos] = played[n];
                const int L = int(m_path.tail.size());
                double acc = 0;
                int j = (m_pos - m_path.bulk + c_History) & (c_History - 1);
                for (int t = 0; t < L; ++t)
                {
                    acc += double(m_path.tail[size_t(t)]) * m_played[size_t(j)];
                    j = (j - 1) & (c_History - 1);
                }
                echo[n] = float(acc);
                m_pos = (m_pos + 1) & (c_History - 1);
            }
        }

    private:
        static constexpr int c_History = 1 << 14;   // > largest bulk delay plus tail
        EchoPath m_path;
        std::vector<float> m_played;
        int m_pos = 0;
    };

    // One run: far-end signal to the receive side, echo plus near end to the transmit side.
    struct Recording
    {
        std::vector<float> mic, out, echo, nearEnd;
    };

    // onFrame(frameIndex) runs after each transmit frame (to read state or change settings);
    // pathAt(frameIndex) may swap the echo path.
    inline Recording Drive(SBACP::C_SBACP& s, const std::vector<float>& far, const std::vector<float>& nearEnd,
                     EchoRoom& room, const std::function<void(int)>& onFrame = {})
    {
        Recording r;
        const size_t frames = far.size() / c_Frame;
        r.mic.resize(frames * c_Frame);
        r.out.resize(frames * c_Frame);
        r.echo.resize(frames * c_Frame);
        std::vector<float> in(c_Frame), played(c_Frame), mic(c_Frame), out(c_Frame);
        for (size_t f = 0; f < frames; ++f)
        {
            const size_t o = f * c_Frame;
            std::copy(far.begin() + long(o), far.begin() + long(o + c_Frame), in.begin());
            s.ProcessRxFrame(in.data(), played.data());
            room.Frame(played.data(), r.echo.data() + o);
            for (int n = 0; n < c_Frame; ++n) mic[size_t(n)] = r.echo[o + size_t(n)] + nearEnd[o + size_t(n)];
            std::copy(mic.begin(), mic.end(), r.mic.begin() + long(o));
            float* mics[1] = {mic.data()};
            s.ProcessTxFrame(mics, out.data());
            std::copy(out.begin(), out.end(), r.out.begin() + long(o));
            if (onFrame) onFrame(int(f));
        }
        return r;
    }

    inline double Energy(const std::vector<float>& x, size_t from, size_t to)
    {
        double e = 0;
        for (size_t i = from; i < to && i < x.size(); ++i) e += double(x[i]) * x[i];
        return e;
    }

    // Echo reduction seen from outside: microphone energy over output energy in [t0, t1)
    // seconds, the output taken one bank delay later.
    inline double ErleDb(const Recording& r, double t0, double t1)
    {
        const size_t a = size_t(t0 * c_Fs), b = size_t(t1 * c_Fs);
        const double m = Energy(r.mic, a, b), o = Energy(r.out, a + c_BankDelay, b + c_BankDelay);
        return 10.0 * std::log10((m + 1e-9) / (o + 1e-9));
    }

    inline double LevelDbfs(const std::vector<float>& x, double t0, double t1, int shift = 0)
    {
        const size_t a = size_t(t0 * c_Fs) + size_t(shift), b = size_t(t1 * c_Fs) + size_t(shift);
        const double e = Energy(x, a, b) / double(b - a);
        return 10.0 * std::log10(e / (32768.0 * 32768.0) + 1e-30);
    }
}
