/*
 * Plays the remote side of a call over loopback UDP and measures how long a tone burst takes to
 * come back. The receiver thread starts with the object; the first accepted RTP packet tells it
 * where the engine listens, and the sender thread, started later, sends there. Send notes when
 * each burst left, and Receive subtracts the latest of those times from each onset it detects. The
 * two threads share the socket, the stop flag and the data under m_mutex. The needed order is
 * construct, WaitFirstRtp, StartSending, Stop, with Result giving a copy of the figures.
 */
#pragma once

// The far end of the latency benchmark's call: raw RTP on 127.0.0.1 from a real encoder,
// paced every 20 ms, carrying a 1 kHz burst every burst period; and the receiver that
// decodes the engine's RTP, finds each burst's return and times it.
//   A return's time is the arrival of the packet that holds the onset plus the onset's place
//   in that packet; the burst's time is the sending of the packet whose first sample is its
//   onset. Their difference is the raw round trip (loopback and codec delays still in it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "BurstSignal.h"
#include "PeerCodec.h"

class LatencyPeer
{
public:
    using Clock = std::chrono::steady_clock;

    struct Figures
    {
        std::vector<double> roundTripsMs;   // raw, one per burst found
        // Filled in by Result() from m_burstTimes; it stays empty in m_figures itself.
        std::vector<Clock::time_point> burstTimes;
        int burstsSent = 0;
        int packetsIn = 0;                  // from the engine
        int seqGaps = 0;                    // packets missing by sequence number
        // Overwritten by each packet, so it holds the latest value and not the worst one.
        double clockDeficitFrames = 0;      // frames the engine's RTP clock fell behind the wall clock
        bool gotRtp = false;
        Clock::time_point firstRtp{};
    };

    // Both times become whole 20 ms frames, rounded down: 1010 ms gives 50. The period must be at
    // least 20 ms, because Send takes a remainder by the frame count.
    LatencyPeer(PeerCodec::Kind kind, int burstPeriodMs, int firstBurstMs)
        : m_kind(kind), m_codec(kind), m_rxCodec(kind), m_rate(PeerCodec::Rate(kind)),
          m_spf(PeerCodec::FrameSamples(kind)), m_periodFrames(burstPeriodMs / 20), m_firstBurstFrame(firstBurstMs / 20),
          m_detector(m_rate, 300)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one and getsockname reads it back. If bind
        // fails, m_port remains 0 and Ok() is false.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        {
            socklen_t len = sizeof(a);
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            m_port = ntohs(a.sin_port);
        }
        // Last in the constructor, so the thread finds the socket and all members ready.
        m_receiver = std::thread([this] { Receive(); });
    }

    ~LatencyPeer() { Stop(); }
    LatencyPeer(const LatencyPeer&) = delete;
    LatencyPeer& operator=(const LatencyPeer&) = delete;

    int Port() const { return m_port; }
    bool Ok() const { return m_port > 0 && m_codec.Ok(); }

    // Whether the engine's first RTP came within the bound; its time in firstRtp.
    bool WaitFirstRtp(int boundMs, Clock::time_point& firstRtp)
    {
        // The time handed out is the packet's arrival as Receive noted it, so the 1 ms polling
        // here adds no error. On a timeout firstRtp is left as it was.
        const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
        while (Clock::now() < end)
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_figures.gotRtp)
                {
                    firstRtp = m_figures.firstRtp;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Starts sending to where the engine's RTP came from.
    void StartSending()
    {
        // Send copies the engine's address once at its start, so call this after WaitFirstRtp has
        // returned true. Call it once: assigning over a running std::thread terminates the
        // program.
        m_sender = std::thread([this] { Send(); });
    }

    void Stop()
    {
        // The flag goes up before the joins, and the socket closes after them, since both threads
        // use it. Receive sees the flag within its 50 ms poll, Send after its current 20 ms wait.
        // With m_fd at -1 and the threads joined, the destructor's second call does nothing.
        m_stop = true;
        if (m_sender.joinable()) m_sender.join();
        if (m_receiver.joinable()) m_receiver.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    Figures Result()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Figures f = m_figures;
        f.burstTimes = m_burstTimes;
        return f;
    }

    // Milliseconds from the latest burst sent before each time to it, where within a second.
    static std::vector<double> SinceBursts(const std::vector<Clock::time_point>& bursts,
                                           const std::vector<Clock::time_point>& times)
    {
        // Walks back from the newest burst, so bursts must be in time order. With bursts at 0,
        // 1000 and 2000 ms, a time of 1180 skips 2000 (-820) and yields 180. A round trip longer
        // than the burst period would be matched to a later burst.
        std::vector<double> out;
        for (const auto& t : times)
            for (auto it = bursts.rbegin(); it != bursts.rend(); ++it)
            {
                const double ms = std::chrono::duration<double, std::milli>(t - *it).count();
                if (ms <= 0) continue;
                // A nearest burst a second or more back adds nothing, so the result can be shorter
                // than times.
                if (ms < 1000) out.push_back(ms);
                break;
            }
        return out;
    }

private:
    void Send()
    {
        sockaddr_in to{};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            to = m_engineAddr;
        }
        std::vector<short> pcm(m_spf);
        std::uint16_t seq = 1000;
        std::uint32_t ts = 0;
        const auto start = Clock::now();
        for (std::int64_t k = 0; !m_stop; ++k)
        {
            // Each deadline is counted from start, so a late wake-up does not push back the
            // packets after it.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * k));
            // Bursts start on a frame's first sample.
            const std::int64_t sinceFirst = k - m_firstBurstFrame;
            // With the first burst at frame 25 and a period of 50, frame 25 gives 0, frame 74
            // gives 49 and frame 75 gives 0 again. Frames before 25 give -1 and carry silence.
            const std::int64_t inPeriod = sinceFirst >= 0 ? sinceFirst % m_periodFrames : -1;
            const bool burstStart = inPeriod == 0;
            for (unsigned i = 0; i < m_spf; ++i)
                pcm[i] = inPeriod < 0 ? 0 : BurstSignal::Sample(inPeriod * m_spf + i, m_rate);
            const std::vector<unsigned char> payload = m_codec.Encode(pcm.data());
            // The header takes 12 bytes, which leaves 1588 for the payload.
            unsigned char packet[1600];
            // RTP version 2 with no padding, extension or contributing sources; the marker bit
            // below is set on the first packet alone.
            packet[0] = 0x80;
            packet[1] = static_cast<unsigned char>(PeerCodec::PayloadType(m_kind) | (k == 0 ? 0x80 : 0));
            packet[2] = static_cast<unsigned char>(seq >> 8);
            packet[3] = static_cast<unsigned char>(seq & 0xff);
            for (int b = 0; b < 4; ++b)
            {
                packet[4 + b] = static_cast<unsigned char>(ts >> (24 - 8 * b));
                packet[8 + b] = static_cast<unsigned char>(0x5eed1234u >> (24 - 8 * b));
            }
            std::memcpy(packet + 12, payload.data(), payload.size());
            // Taken before sendto, and the lock comes after it, so waiting for the mutex cannot
            // delay the packet.
            const auto sent = Clock::now();
            ::sendto(m_fd, packet, 12 + payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            if (burstStart)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_burstTimes.push_back(sent);
                ++m_figures.burstsSent;
            }
            ++seq;
            ts += m_spf;
        }
    }

    void Receive()
    {
        bool haveSeq = false;
        std::uint16_t lastSeq = 0;
        std::uint32_t lastTs = 0;
        std::uint32_t firstTs = 0;
        Clock::time_point firstArrival{};
        while (!m_stop)
        {
            pollfd p{m_fd, POLLIN, 0};
            // The timeout lets the loop look at m_stop even when no packets come.
            if (::poll(&p, 1, 50) != 1) continue;
            unsigned char buf[2048];
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            const ssize_t n = ::recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Read before decoding, so the decoder's time stays out of the round trip.
            const auto arrival = Clock::now();
            if (n < 12 || (buf[0] & 0xc0) != 0x80) continue;
            const int pt = buf[1] & 0x7f;
            if (pt != PeerCodec::PayloadType(m_kind)) continue;
            // Each contributing source adds 4 bytes: two of them put the payload at 20. An
            // extension adds its own 4 bytes plus its length in 32-bit words.
            std::size_t head = 12 + 4 * static_cast<std::size_t>(buf[0] & 0x0f);
            if ((buf[0] & 0x10) != 0 && static_cast<std::size_t>(n) >= head + 4)
                head += 4 + 4 * ((static_cast<std::size_t>(buf[head + 2]) << 8) | buf[head + 3]);
            std::size_t size = static_cast<std::size_t>(n);
            if ((buf[0] & 0x20) != 0 && size > head) size -= buf[size - 1];
            if (head >= size) continue;
            const std::uint16_t seq = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
            const std::uint32_t ts = (std::uint32_t(buf[4]) << 24) | (std::uint32_t(buf[5]) << 16) |
                                     (std::uint32_t(buf[6]) << 8) | buf[7];
            const std::vector<short> pcm = m_rxCodec.Decode(buf + head, size - head);
            // Silence the engine did not send (voice activity detection) is quiet too.
            if (haveSeq)
            {
                // Unsigned subtraction survives the timestamp's wrap, and a late packet gives a
                // huge gap that the ten-second bound rejects. With 160 samples a frame, a step of
                // 480 feeds 320 quiet samples.
                const std::uint32_t gap = ts - lastTs;
                if (gap > m_spf && gap < m_rate * 10)
                {
                    const std::vector<short> quiet(gap - m_spf, 0);
                    m_detector.Feed(quiet.data(), static_cast<int>(quiet.size()));
                }
            }
            lastTs = ts;
            const int onset = m_detector.Feed(pcm.data(), static_cast<int>(pcm.size()));

            std::lock_guard<std::mutex> lock(m_mutex);
            // The first packet fixes the engine's address and the zero point of both clocks; later
            // ones do not move them.
            if (!m_figures.gotRtp)
            {
                m_figures.gotRtp = true;
                m_figures.firstRtp = arrival;
                m_engineAddr = from;
                firstTs = ts;
                firstArrival = arrival;
            }
            ++m_figures.packetsIn;
            if (haveSeq)
            {
                // The 16-bit cast handles the wrap: 65535 to 0 is a step of 1. From 10 to 13 is 3,
                // so 2 are missing. Duplicates give 0 and reordered packets a large step, and
                // neither is counted.
                const std::uint16_t step = static_cast<std::uint16_t>(seq - lastSeq);
                if (step > 1 && step < 1000) m_figures.seqGaps += step - 1;
            }
            haveSeq = true;
            lastSeq = seq;
            const double wallMs = std::chrono::duration<double, std::milli>(arrival - firstArrival).count();
            const double rtpMs = static_cast<double>(ts - firstTs) * 1000.0 / m_rate;
            // After 1000 ms of wall time with 960 ms of RTP time, the deficit is 2 frames.
            m_figures.clockDeficitFrames = (wallMs - rtpMs) / 20.0;
            if (onset < 0) continue;
            // Onset 80 at 8000 Hz adds 10000 microseconds. The widening comes before the
            // multiplication, which would overflow an int from onset 2148 on.
            const auto heard = arrival + std::chrono::microseconds(static_cast<std::int64_t>(onset) * 1000000 / m_rate);
            // Runs under m_mutex because Send appends to m_burstTimes; it adds one value or none.
            for (double ms : SinceBursts(m_burstTimes, {heard})) m_figures.roundTripsMs.push_back(ms);
        }
    }

    const PeerCodec::Kind m_kind;
    PeerCodec::Codec m_codec;
    // Decoding has its own codec, as the receiver thread runs alongside the sender's encoding.
    PeerCodec::Codec m_rxCodec;
    const unsigned m_rate;
    const unsigned m_spf;
    const std::int64_t m_periodFrames;
    const std::int64_t m_firstBurstFrame;
    BurstSignal::OnsetDetector m_detector;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_sender;
    std::thread m_receiver;
    // Guards m_engineAddr, m_burstTimes and m_figures.
    std::mutex m_mutex;
    sockaddr_in m_engineAddr{};
    std::vector<Clock::time_point> m_burstTimes;
    Figures m_figures;
};
