#pragma once

// Listens to the engine's speaker (the null sink's monitor) for the burst, to split the
// round trip at the speaker: each onset's time is when the sink plays it, i.e. the time of
// the read that returned it less the record stream's latency as the daemon reports it
// (source latency plus what waits in the stream) less the samples after it in the read.
// The stream asks for 40 ms fragments, more than the loopback asks of the same monitor, so
// that it does not lower the sink's latency under the engine.

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BurstSignal.h"

class SpeakerProbe
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned c_rate = 48000;

    explicit SpeakerProbe(const std::string& monitor)
    {
        pa_sample_spec ss{PA_SAMPLE_S16LE, c_rate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = c_rate / 25 * 2;   // 40 ms
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        int err = 0;
        m_pa = pa_simple_new(nullptr, "latency-bench", PA_STREAM_RECORD, monitor.c_str(), "speaker-probe", &ss, nullptr,
                             &attr, &err);
        if (m_pa != nullptr) m_thread = std::thread([this] { Loop(); });
    }
    ~SpeakerProbe()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_pa != nullptr) pa_simple_free(m_pa);
    }
    SpeakerProbe(const SpeakerProbe&) = delete;
    SpeakerProbe& operator=(const SpeakerProbe&) = delete;

    bool Ok() const { return m_pa != nullptr; }

    std::vector<Clock::time_point> Onsets()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_onsets;
    }

private:
    void Loop()
    {
        // A 1 kHz tone through the engine at any level it plays: a lower threshold than the
        // peer's, since the speaker level may be below the sent one.
        BurstSignal::OnsetDetector detector(c_rate, 300);
        std::vector<short> buf(c_rate / 100);   // 10 ms reads
        while (!m_stop)
        {
            int err = 0;
            if (pa_simple_read(m_pa, buf.data(), buf.size() * sizeof(short), &err) < 0) break;
            const auto now = Clock::now();
            const pa_usec_t latency = pa_simple_get_latency(m_pa, &err);
            const int at = detector.Feed(buf.data(), static_cast<int>(buf.size()));
            if (at < 0) continue;
            const auto after = std::chrono::microseconds(static_cast<std::int64_t>(buf.size() - at) * 1000000 / c_rate);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_onsets.push_back(now - std::chrono::microseconds(latency) - after);
        }
    }

    pa_simple* m_pa = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_onsets;
};
