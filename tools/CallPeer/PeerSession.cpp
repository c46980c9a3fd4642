/*
 * Plays the far end of one call over UDP. The constructor readies codec, sockets, signal and
 * recording; Run then alternates between draining the sockets and sending frames that have come
 * due. OnRtp handles incoming packets, and the first decodable one sets m_remote, which is what
 * starts SendFrame's schedule. Finish belongs after Run: it sums the per-source sequence counts,
 * searches the recording for tones and writes both output files.
 */
#include "CallPeer/PeerSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <poll.h>

#include <QString>

#include "CallPeer/InbandKeyGate.h"
#include "CallPeer/PeerError.h"
#include "CallPeer/PjEnvironment.h"
#include "CallPeer/RateConverter.h"
#include "Utils/MsWaveReader.h"

namespace CallPeer
{
    namespace
    {
        constexpr std::uint64_t c_frameNs = 20'000'000;
        // Behind by more than this, the sender starts a fresh timeline instead of bursting.
        constexpr std::uint64_t c_maxLagNs = 200'000'000;

        std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

        std::vector<std::int16_t> ReadFarEnd(pj_pool_t* pool, const std::string& path, unsigned rate)
        {
            try
            {
                Utils::MsWaveReader reader(QString::fromStdString(path));
                const auto& fmt = reader.Format();
                if (fmt.Format != Utils::MsWaveBase::CfPcm || fmt.BitsPerSample != 16)
                    ESS_THROW_MSG(PeerError, L"far-end file " + Wide(path) + L" is not 16-bit PCM");
                std::vector<std::int16_t> samples;
                for (Utils::MsWaveReader::Iterator it(reader, 0); !it.AtEnd(); it.Next())
                    samples.push_back(static_cast<std::int16_t>(it.Get()));
                // SendFrame takes its position modulo the signal's length, so an empty signal must
                // not get past this point.
                if (samples.empty()) ESS_THROW_MSG(PeerError, L"far-end file " + Wide(path) + L" holds no audio");
                RateConverter conv(pool, fmt.SampleRate, rate);
                return conv.ConvertAll(samples);
            }
            catch (const Utils::MsWaveBase::MsWaveException& e)
            {
                ESS_THROW_MSG(PeerError, L"cannot read far-end file " + Wide(path) + L": " + e.Message());
            }
        }

        std::string AddrText(const sockaddr_in& a)
        {
            char buf[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
            return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
        }

        bool SameAddr(const sockaddr_in& a, const sockaddr_in& b)
        {
            return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
        }
    }

    std::uint64_t MonotonicNs()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
    }

    // Sending state, kept for the whole call. The one RTP session serves both decoding and
    // encoding; m_next has no meaning until OnRtp has latched on a remote.
    struct PeerSession::RtpState
    {
        pjmedia_rtp_session m_ses{};
        std::uint64_t m_next = 0;   // when the next frame is due
        bool m_first = true;
        std::uint64_t m_lastSend = 0;  // when the last frame went
    };

    // Members are initialised in the order the class declares them. m_codec has to stay ahead of
    // m_pt, m_farEnd and m_recording, which ask it for the default payload type or clock rate. At
    // 8000 Hz, a 30 second call allows (30 + 10) * 8000 = 320000 recorded samples.
    PeerSession::PeerSession(PjEnvironment& env, const PeerOptions& options)
        : m_env(env),
          m_options(options),
          m_codec(env, options.m_codec),
          m_pt(options.m_pt ? *options.m_pt : m_codec.DefaultPt()),
          m_rtp(options.m_port),
          m_rtcp(static_cast<std::uint16_t>(options.m_port + 1)),
          m_farEnd(ReadFarEnd(env.Pool(), options.m_farEnd, m_codec.ClockRate())),
          // The call's length and some slack for a late start.
          m_recording(m_codec.ClockRate(), static_cast<std::size_t>((options.m_seconds + 10) * m_codec.ClockRate())),
          m_tx(std::make_unique<RtpState>())
    {
        // Catches the case Parse cannot see: no --pt given and the codec's default colliding with
        // the event type.
        if (m_pt == options.m_eventPt) ESS_THROW_MSG(PeerError, L"the codec's payload type equals --event-pt");
        const auto ssrc = static_cast<pj_uint32_t>(MonotonicNs() ^ 0x5eed5eedu);
        ESS_ASSERT(pjmedia_rtp_session_init(&m_tx->m_ses, static_cast<int>(m_pt), ssrc) == PJ_SUCCESS);
        m_report.m_codec = options.m_codec;
        m_report.m_pt = m_pt;
        m_report.m_eventPt = options.m_eventPt;
        m_report.m_clockRate = m_codec.ClockRate();
        m_report.m_port = options.m_port;
    }

    // Defined here because unique_ptr needs the complete RtpState to delete it.
    PeerSession::~PeerSession() = default;

    void PeerSession::Run(int stopFd)
    {
        const std::uint64_t start = MonotonicNs();
        const std::uint64_t end = start + static_cast<std::uint64_t>(m_options.m_seconds * 1e9);
        m_report.m_startNs = start;
        m_report.m_endedBy = "time";
        for (;;)
        {
            std::uint64_t now = MonotonicNs();
            if (now >= end) break;
            // Before a remote is known there is nothing to send, so the wait runs to the end of
            // the call unless a descriptor wakes it.
            std::uint64_t due = end;
            if (m_remote) due = std::min(due, m_tx->m_next);
            pollfd fds[3] = {{m_rtp.Fd(), POLLIN, 0}, {m_rtcp.Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
            const nfds_t count = stopFd >= 0 ? 3 : 2;
            const std::uint64_t wait = due > now ? due - now : 0;
            // ppoll takes nanoseconds, where poll would round to whole milliseconds, coarse
            // against the 2 ms overrun threshold.
            const timespec ts{static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)};
            const int rc = ::ppoll(fds, count, &ts, nullptr);
            if (rc < 0 && errno != EINTR) ESS_THROW_MSG(PeerError, L"poll failed");
            // Read again after the wait. Every datagram drained in this pass gets this one arrival
            // time.
            now = MonotonicNs();
            // The stop is tested before the sockets are drained, so packets still queued at that
            // moment are not counted.
            if (count == 3 && (fds[2].revents & POLLIN))
            {
                m_report.m_endedBy = "signal";
                break;
            }
            // Both sockets are emptied on each wake-up, whichever one caused it. The loops rely on
            // Receive returning nothing once the queue is empty.
            while (auto d = m_rtcp.Receive())
                ++m_report.m_rtcpReceived;
            while (auto d = m_rtp.Receive())
                OnRtp(*d, now);
            // One frame at most goes out per pass. When behind, the next wait is zero, so missed
            // frames follow one by one with the sockets read in between.
            if (m_remote && now >= m_tx->m_next)
            {
                // A send due before the last one was made is catching up on that one's lateness.
                const std::uint64_t late = now - m_tx->m_next;
                // For example, a frame due at 100 ms but sent at 150 is logged as 50 ms late. The
                // next, due at 120, is 30 ms late too, but the last send at 150 lies after its due
                // time, so it is not logged.
                if (late >= PeerReport::c_overrunNs && m_tx->m_lastSend < m_tx->m_next &&
                    m_report.m_overruns.size() < PeerReport::c_maxOverruns)
                    m_report.m_overruns.push_back({m_tx->m_next, late});
                m_tx->m_lastSend = now;
                ++m_report.m_timedSends;
                SendFrame();
                m_tx->m_next += c_frameNs;
                // m_next has already moved on a frame. If a send due at 1000 ms happens at 1250,
                // then 1250 exceeds 1020 + 200 and the next is due at 1270. The signal resumes
                // where it paused, since m_farPos moves only in SendFrame.
                if (now > m_tx->m_next + c_maxLagNs) m_tx->m_next = now + c_frameNs;
            }
        }
        m_report.m_endNs = MonotonicNs();
    }

    void PeerSession::OnRtp(const UdpEndpoint::Datagram& d, std::uint64_t now)
    {
        const pjmedia_rtp_hdr* hdr = nullptr;
        const void* payload = nullptr;
        unsigned payloadLen = 0;
        // A datagram that does not decode as RTP is ignored before the latch, so it can neither
        // become the remote nor be counted.
        if (pjmedia_rtp_decode_rtp(&m_tx->m_ses, d.m_data.data(), static_cast<int>(d.m_data.size()), &hdr, &payload,
                                   &payloadLen) != PJ_SUCCESS)
            return;
        if (!m_remote)
        {
            // The engine picks its own port: the first RTP packet tells where to send.
            m_remote = d.m_from;
            m_report.m_remote = AddrText(d.m_from);
            m_report.m_firstPacketNs = now;
            // Due at once: Run compares the same time after this returns, so the first frame
            // leaves in the same pass.
            m_tx->m_next = now;
            // Scripts wait for this line to time what happens in the call.
            std::printf("CallPeer: first packet from %s\n", m_report.m_remote.c_str());
            std::fflush(stdout);
        }
        else if (!SameAddr(*m_remote, d.m_from))
        {
            ++m_report.m_foreignPackets;
            return;
        }
        ++m_report.m_packetsReceived;

        const std::uint32_t ssrc = pj_ntohl(hdr->ssrc);
        const std::uint32_t ts = pj_ntohl(hdr->ts);
        if (m_lastArrivalNs != 0 && now - m_lastArrivalNs > PeerReport::c_gapNs &&
            m_report.m_gaps.size() < PeerReport::c_maxGaps)
        {
            // A sender that leaves out silent frames moves its timestamps on by the pause (most
            // of it: the scheduler adds to arrival gaps): such a gap is silence, not a stall.
            const std::uint64_t gap = now - m_lastArrivalNs;
            // The 32-bit subtraction stays right when the timestamp wraps; widening before the
            // multiplication keeps the product from overflowing.
            const std::uint64_t tsNs = static_cast<std::uint64_t>(static_cast<std::uint32_t>(ts - m_lastTs)) *
                                       1'000'000'000u / m_codec.ClockRate();
            // Take a 500 ms gap at 8000 Hz. A timestamp advance of 4000 is 500 ms, so silence; an
            // advance of 160 is 20 ms, less than half the gap, so a stall. A changed SSRC has
            // unrelated timestamps and never counts as silence.
            const bool silence = ssrc == m_lastSsrc && 2 * tsNs >= gap && tsNs <= gap + 1'000'000'000;
            m_report.m_gaps.push_back({m_lastArrivalNs, gap, silence});
        }
        m_lastArrivalNs = now;
        m_report.m_lastPacketNs = now;
        m_lastSsrc = ssrc;
        m_lastTs = ts;
        auto it = m_sources.find(ssrc);
        if (it == m_sources.end())
        {
            // A new source (the engine rebuilt its stream) continues where the wall clock is.
            const auto sinceFirst = static_cast<std::int64_t>(now - *m_report.m_firstPacketNs);
            // A source first heard 2.5 s into the call at 48000 Hz is anchored at sample 120000.
            // Its own SeqTracker keeps the jump in numbering from looking like loss.
            const std::int64_t anchor = sinceFirst * m_codec.ClockRate() / 1'000'000'000;
            it = m_sources.emplace(ssrc, Source{SeqTracker(), anchor, ts}).first;
        }
        // Done before the payload types part ways, because audio and events share one sequence;
        // skipping events would show them as lost.
        it->second.m_seq.Add(pj_ntohs(hdr->seq));

        const auto* bytes = static_cast<const std::uint8_t*>(payload);
        if (hdr->pt == m_options.m_eventPt)
        {
            ++m_report.m_eventPacketsReceived;
            m_events.Add(ssrc, ts, bytes, payloadLen);
            return;
        }
        if (hdr->pt != m_pt)
        {
            ++m_report.m_otherPacketsReceived;
            return;
        }
        ++m_report.m_audioPacketsReceived;
        for (const auto& f : m_codec.Decode(bytes, payloadLen, ts, pj_ntohs(hdr->seq)))
        {
            // Read as signed, the difference survives a timestamp wrap and lets a late frame land
            // before the anchor: 160 samples early gives -160.
            const auto offset = static_cast<std::int32_t>(f.m_timestamp - it->second.m_ts0);
            m_recording.Place(it->second.m_anchor + offset, f.m_samples);
        }
    }

    // Needs m_remote to be set, which Run checks before calling.
    void PeerSession::SendFrame()
    {
        const unsigned spf = m_codec.SamplesPerFrame();
        std::vector<std::int16_t> frame(spf);
        for (unsigned i = 0; i < spf; ++i)
        {
            frame[i] = m_farEnd[m_farPos];
            m_farPos = (m_farPos + 1) % m_farEnd.size();
        }
        const std::vector<std::uint8_t> payload = m_codec.Encode(frame);
        const void* hdr = nullptr;
        int hdrLen = 0;
        // The marker bit is set on the first packet only. The session advances its timestamp by
        // spf, so this must match the number of samples encoded.
        ESS_ASSERT(pjmedia_rtp_encode_rtp(&m_tx->m_ses, static_cast<int>(m_pt), m_tx->m_first ? 1 : 0,
                                          static_cast<int>(payload.size()), static_cast<int>(spf), &hdr,
                                          &hdrLen) == PJ_SUCCESS);
        m_tx->m_first = false;
        std::vector<std::uint8_t> pkt(static_cast<const std::uint8_t*>(hdr), static_cast<const std::uint8_t*>(hdr) + hdrLen);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        // A failed send is left out of the count and the call carries on.
        if (m_rtp.SendTo(*m_remote, pkt.data(), pkt.size())) ++m_report.m_packetsSent;
    }

    const PeerReport& PeerSession::Finish()
    {
        std::uint64_t expected = 0, lost = 0;
        for (const auto& [ssrc, s] : m_sources)
        {
            expected += s.m_seq.Expected();
            lost += s.m_seq.Lost();
        }
        m_report.m_expected = expected;
        m_report.m_lost = lost;
        m_report.m_rfc2833Digits = m_events.Digits();

        // In-band tones are looked for at the telephone rate the detector is made for.
        RateConverter conv(m_env.Pool(), m_recording.Rate(), 8000);
        m_report.m_inbandDigits = ReadKeys(conv.ConvertAll(m_recording.Samples()));

        // If writing the recording throws, the report is not written, so the report comes last.
        m_recording.Write(m_options.m_record);
        m_report.Write(m_options.m_report);
        return m_report;
    }
}
