/*
 * Collects log output in memory and generates repeatable test audio. A LogCapture hooks a
 * CaptureDevice into the global log root and unhooks it on destruction; between the two, tests
 * read the text and count phrases in it. Signals are vectors of double in 16-bit sample units, so
 * full scale is 32768 and dB levels are relative to that. A typical path is SpeechLike for the far
 * end, RoomEcho for what the microphone hears of it, and ToShort just before the samples go into a
 * frame.
 */
#pragma once

// What the voice-chain tests share: a capture of the log text and the synthetic signals the
// echo and noise tests are made of.

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "CvLogV2/CvLogDirectionsV2.h"
#include "CvLogV2/CvLogFormattersV2.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogRootV2.h"

namespace VoiceChainTest
{
    // Write may come from whichever thread logs while a test reads, so the text is only touched
    // under the mutex.
    class CaptureDevice : public CvLogV2::IOutputDevice
    {
    public:
        void Write(const std::wstring& text) override
        {
            std::lock_guard lock(m_mutex);
            // The added newline keeps a phrase from matching across the end of one write and the
            // start of the next.
            m_text += text + L"\n";
        }
        std::string Text()
        {
            std::lock_guard lock(m_mutex);
            return std::string(m_text.begin(), m_text.end());   // the texts checked are ASCII
        }
        void Clear()
        {
            std::lock_guard lock(m_mutex);
            m_text.clear();
        }

    private:
        std::mutex m_mutex;
        std::wstring m_text;
    };

    // Every level of every node goes to the capture while the object lives.
    class LogCapture
    {
    public:
        LogCapture() : m_device(std::make_shared<CaptureDevice>())
        {
            CvLogV2::GetLogRoot().SetLevelOptions("R = 0xFFFFFFFF");
            // The direction is registered under a fixed name and the destructor erases it by that
            // name, so keep one LogCapture alive at a time.
            CvLogV2::GetLogRoot().ChangeDirections(
                [&](CvLogV2::LogDirections& dirs) { dirs.Add("capture", CvLogV2::CreateQuickFormatter(), m_device); });
        }
        ~LogCapture()
        {
            CvLogV2::GetLogRoot().ChangeDirections([](CvLogV2::LogDirections& dirs) { dirs.Erase("capture"); });
        }
        std::string Text() { return m_device->Text(); }
        void Clear() { m_device->Clear(); }

        static std::size_t Count(const std::string& text, const std::string& what)
        {
            std::size_t n = 0;
            // Advances by one character, so overlapping matches count: "aa" is found twice in
            // "aaa".
            for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
            return n;
        }

    private:
        std::shared_ptr<CaptureDevice> m_device;
    };

    using Signal = std::vector<double>;

    // Mean square over the half-open range [from, to); to must be greater than from, or the
    // division is by zero.
    inline double Power(const Signal& s, std::size_t from, std::size_t to)
    {
        double sum = 0.0;
        for (std::size_t i = from; i < to; ++i) sum += s[i] * s[i];
        return sum / static_cast<double>(to - from);
    }

    // Takes a ratio of powers, not amplitudes: 100 gives 20 dB.
    inline double Db(double ratio) { return 10.0 * std::log10(ratio); }

    // Speech-like signal: a pulse train at the talker's pitch (with some breath noise) through
    // two formant resonators that move from syllable to syllable, in syllables of a few
    // hundred milliseconds with short pauses; about rmsDb dBFS overall. Two talkers with
    // different pitch differ as real voices do.
    inline Signal SpeechLike(unsigned rate, double seconds, unsigned seed, double rmsDb, double pitchHz)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::uniform_real_distribution<double> uni(0.0, 1.0);
        const std::size_t n = static_cast<std::size_t>(rate * seconds);
        Signal s(n);
        struct Resonator
        {
            double b1 = 0, b2 = 0, y1 = 0, y2 = 0;
            void Set(double f, double bw, unsigned rate)
            {
                // The pole radius follows from the bandwidth: 90 Hz at 16000 gives about 0.982. It
                // stays below 1 for a positive bandwidth, which keeps the recursion in Run from
                // growing without limit. Set leaves y1 and y2 alone, so the ringing carries over
                // into the next syllable.
                const double r = std::exp(-M_PI * bw / rate);
                b1 = 2.0 * r * std::cos(2.0 * M_PI * f / rate);
                b2 = -r * r;
            }
            double Run(double x)
            {
                const double y = x + b1 * y1 + b2 * y2;
                y2 = y1;
                y1 = y;
                return y;
            }
        } f1, f2;
        std::size_t syllableLeft = 0;
        double gain = 0.0, target = 0.0, phase = 0.0, pitch = pitchHz;
        for (std::size_t i = 0; i < n; ++i)
        {
            if (syllableLeft == 0)
            {
                // Between 0.12 and 0.37 s, that is 1920 to 5920 samples at 16000. It is above zero
                // at audio rates, so the decrement below can't wrap.
                syllableLeft = static_cast<std::size_t>(rate * (0.12 + 0.25 * uni(gen)));
                // About one syllable in five is a pause; the others aim at a gain between 0.5 and
                // 1.5.
                target = uni(gen) < 0.8 ? 0.5 + uni(gen) : 0.0;
                f1.Set(300.0 + 500.0 * uni(gen), 90.0, rate);
                f2.Set(900.0 + 1400.0 * uni(gen), 120.0, rate);
                pitch = pitchHz * (0.9 + 0.2 * uni(gen));
            }
            --syllableLeft;
            // Glides to the target with a time constant of rate / 200 samples, 5 ms, so syllables
            // start and stop without a click.
            gain += (target - gain) * (200.0 / rate);
            phase += pitch / rate;
            double x = 0.05 * noise(gen);
            if (phase >= 1.0)
            {
                // Keeps the fraction instead of clearing it, so the average pitch stays exact: 150
                // Hz at 16000 is a pulse every 106.67 samples.
                phase -= 1.0;
                x += 1.0;
            }
            s[i] = f2.Run(f1.Run(x)) * gain;
        }
        // Scales the RMS of the whole signal, pauses included: -20 dB gives 3276.8. The syllables
        // themselves are therefore somewhat louder.
        const double scale = 32768.0 * std::pow(10.0, rmsDb / 20.0) / std::sqrt(Power(s, 0, n));
        for (double& v : s) v *= scale;
        return s;
    }

    // A room: the direct path after delayMs, then reflections decaying exponentially over
    // tailMs (60 dB down at its end); the overall loss is lossDb.
    inline Signal RoomEcho(const Signal& far, unsigned rate, double delayMs, double tailMs, double lossDb, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> uni(0.0, 1.0);
        const std::size_t delay = static_cast<std::size_t>(rate * delayMs / 1000.0);
        const std::size_t tail = static_cast<std::size_t>(rate * tailMs / 1000.0);
        std::vector<std::pair<std::size_t, double>> taps = {{delay, 1.0}};
        for (int k = 0; k < 120; ++k)
        {
            const std::size_t at = static_cast<std::size_t>(uni(gen) * tail);
            // The factor falls from 1 to 0.001 across the tail, with a random sign; halfway the
            // amplitude is 0.6 * 0.0316, about 0.019. tail must not be zero.
            const double amp = std::pow(10.0, -3.0 * at / tail) * (uni(gen) < 0.5 ? -0.6 : 0.6);
            taps.emplace_back(delay + at, amp);
        }
        // Same length as far, so reflections that would arrive after its end are cut off.
        Signal out(far.size(), 0.0);
        for (const auto& [at, amp] : taps)
            for (std::size_t i = at; i < far.size(); ++i) out[i] += amp * far[i - at];
        // Brings the echo to lossDb below far whatever the random taps add up to. It needs a delay
        // shorter than the signal, or out is silent and the division is by zero.
        const double scale = std::pow(10.0, -lossDb / 20.0) * std::sqrt(Power(far, 0, far.size()) / Power(out, 0, out.size()));
        for (double& v : out) v *= scale;
        return out;
    }

    inline Signal WhiteNoise(std::size_t n, double rmsDb, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::normal_distribution<double> noise(0.0, 32768.0 * std::pow(10.0, rmsDb / 20.0));
        Signal s(n);
        for (double& v : s) v = noise(gen);
        return s;
    }

    // Clamps before rounding so the cast can't overflow. Halves round away from zero, so 2.5 gives
    // 3.
    inline short ToShort(double v)
    {
        if (v > 32767.0) return 32767;
        if (v < -32768.0) return -32768;
        return static_cast<short>(std::lround(v));
    }
}
