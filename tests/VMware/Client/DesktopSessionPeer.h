#pragma once

// The desktop's side of the session over the channel, written for the tests from the wire
// table of session packets (32-byte big-endian header, zlib's CRC-32): it does not use the
// plug-in's session code, so a misreading there cannot confirm itself here. It plays the
// server: accepts sessions, answers pings and disconnects, and carries data both ways.

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ChannelHost.h"

namespace VcTestHost
{
    using Bytes = std::vector<std::uint8_t>;

    enum SessionCmd : std::uint16_t
    {
        cmdConnect = 0,
        cmdConnected = 1,
        cmdDisc = 2,
        cmdDisconnected = 3,
        cmdPing = 4,
        cmdPong = 5,
        cmdData = 6,
    };

    struct SessionPacket
    {
        std::uint64_t src = 0;
        std::uint32_t session = 0;
        std::uint16_t num = 0;
        std::uint16_t cmd = 0;
        Bytes data;
    };

    inline std::uint32_t Crc32(const std::uint8_t* p, std::size_t n)
    {
        return n == 0 ? 0 : static_cast<std::uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
    }

    inline void PutBE(Bytes& b, std::uint64_t v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    inline std::uint64_t GetBE(const std::uint8_t* p, int bytes)
    {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
        return v;
    }

    inline Bytes SerializePacket(const SessionPacket& p)
    {
        Bytes b;
        PutBE(b, 0x45006FA9, 4);
        PutBE(b, p.src, 8);
        PutBE(b, p.session, 4);
        PutBE(b, p.num, 2);
        PutBE(b, p.cmd, 2);
        PutBE(b, p.data.size(), 4);
        PutBE(b, Crc32(p.data.data(), p.data.size()), 4);
        PutBE(b, Crc32(b.data(), 28), 4);
        b.insert(b.end(), p.data.begin(), p.data.end());
        return b;
    }

    // Whole, checked packets out of a byte stream; resynchronises on the magic.
    class PacketStream
    {
    public:
        void Put(const Bytes& chunk) { m_buf.insert(m_buf.end(), chunk.begin(), chunk.end()); }

        bool Take(SessionPacket& out)
        {
            static const std::uint8_t magic[4] = {0x45, 0x00, 0x6F, 0xA9};
            for (;;)
            {
                std::size_t pos = 0;
                while (pos + 4 <= m_buf.size() && !std::equal(magic, magic + 4, m_buf.begin() + pos)) ++pos;
                if (pos + 4 > m_buf.size())
                {
                    if (m_buf.size() > 3) m_buf.erase(m_buf.begin(), m_buf.end() - 3);
                    return false;
                }
                m_buf.erase(m_buf.begin(), m_buf.begin() + pos);
                if (m_buf.size() < 32) return false;
                const std::uint8_t* h = m_buf.data();
                if (Crc32(h, 28) != GetBE(h + 28, 4))
                {
                    m_buf.erase(m_buf.begin());
                    continue;
                }
                const std::uint64_t n = GetBE(h + 20, 4);
                if (m_buf.size() < 32 + n) return false;
                if (Crc32(h + 32, n) != GetBE(h + 24, 4))
                {
                    m_buf.erase(m_buf.begin());
                    continue;
                }
                out.src = GetBE(h + 4, 8);
                out.session = static_cast<std::uint32_t>(GetBE(h + 12, 4));
                out.num = static_cast<std::uint16_t>(GetBE(h + 16, 2));
                out.cmd = static_cast<std::uint16_t>(GetBE(h + 18, 2));
                out.data.assign(h + 32, h + 32 + n);
                m_buf.erase(m_buf.begin(), m_buf.begin() + 32 + n);
                return true;
            }
        }

    private:
        Bytes m_buf;
    };

    // Runs on a thread of its own: reads what the plug-in writes to the host, answers, and
    // delivers its own packets as channel messages of at most 1600 bytes, each in chunks of
    // random size. Every wait is bounded.
    class DesktopSessionPeer
    {
    public:
        static constexpr std::size_t c_maxMessage = 1600;

        DesktopSessionPeer(ChannelHost& host, unsigned seed) : m_host(host), m_rng(seed) {}
        ~DesktopSessionPeer() { Stop(); }

        void Start()
        {
            m_thread = std::thread([this] { Run(); });
        }

        void Stop()
        {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stop = true;
            }
            if (m_thread.joinable()) m_thread.join();
        }

        // Sent as one session data packet, in the current session.
        void SendData(const Bytes& data)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outbox.push_back(data);
        }

        template <class Pred>
        bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15))
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            return m_cv.wait_for(lock, timeout, [&] { return pred(); });
        }

        bool WaitSessions(int n) { return WaitFor([&] { return m_sessions >= n && m_connected; }); }
        bool WaitDiscs(int n) { return WaitFor([&] { return m_discs >= n; }); }
        bool WaitReceived(std::size_t n) { return WaitFor([&] { return m_received.size() >= n; }); }

        int Sessions()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_sessions;
        }
        int Discs()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_discs;
        }
        bool Connected()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_connected;
        }
        Bytes Received()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_received;
        }
        // For a WaitFor predicate, which runs with the lock held.
        const Bytes& ReceivedLocked() const { return m_received; }
        // Packets that broke the session's numbering or ids.
        int Faults()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_faults;
        }

    private:
        void Run()
        {
            std::size_t seen = 0;
            for (;;)
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_stop) return;
                }
                m_host.WaitForWrites(seen + 1, std::chrono::milliseconds(20));
                const std::vector<WriteRecord> writes = m_host.Writes();
                for (; seen < writes.size(); ++seen) m_stream.Put(writes[seen].data);

                SessionPacket p;
                while (m_stream.Take(p)) Handle(p);

                std::deque<Bytes> out;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_connected) out.swap(m_outbox);
                }
                for (const Bytes& d : out) Send(cmdData, d);
            }
        }

        void Handle(const SessionPacket& p)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (p.cmd == cmdConnect)
            {
                // A new session (also one that replaces the current one).
                m_session = p.session;
                m_peerSrc = p.src;
                m_rxNum = static_cast<std::uint16_t>(p.num + 1);
                m_txNum = 0;
                m_connected = true;
                ++m_sessions;
                lock.unlock();
                Send(cmdConnected, {});
                m_cv.notify_all();
                return;
            }
            if (!m_connected || p.session != m_session || p.src != m_peerSrc || p.num != m_rxNum)
            {
                ++m_faults;
                return;
            }
            ++m_rxNum;
            switch (p.cmd)
            {
            case cmdPing:
                lock.unlock();
                Send(cmdPong, {});
                break;
            case cmdData:
                m_received.insert(m_received.end(), p.data.begin(), p.data.end());
                lock.unlock();
                m_cv.notify_all();
                break;
            case cmdDisc:
                m_connected = false;
                ++m_discs;
                lock.unlock();
                SendRaw(cmdDisconnected, {});
                m_cv.notify_all();
                break;
            default: break;
            }
        }

        void Send(std::uint16_t cmd, const Bytes& data) { SendRaw(cmd, data); }

        void SendRaw(std::uint16_t cmd, const Bytes& data)
        {
            SessionPacket p;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                p.src = m_ownSrc;
                p.session = m_session;
                p.num = m_txNum++;
            }
            p.cmd = cmd;
            p.data = data;
            const Bytes wire = SerializePacket(p);
            for (std::size_t off = 0; off < wire.size(); off += c_maxMessage)
            {
                const std::size_t n = std::min(c_maxMessage, wire.size() - off);
                const Bytes msg(wire.begin() + off, wire.begin() + off + n);
                m_host.Message(msg, RandomChunks(n));
            }
        }

        std::vector<std::uint32_t> RandomChunks(std::size_t n)
        {
            std::vector<std::uint32_t> sizes;
            std::size_t left = n;
            while (left > 0)
            {
                const std::size_t c = std::uniform_int_distribution<std::size_t>(1, left)(m_rng);
                sizes.push_back(static_cast<std::uint32_t>(c));
                left -= c;
            }
            return sizes;
        }

        ChannelHost& m_host;
        std::mt19937 m_rng;
        PacketStream m_stream;
        std::thread m_thread;

        std::mutex m_mutex;
        std::condition_variable m_cv;
        bool m_stop = false;
        std::deque<Bytes> m_outbox;
        const std::uint64_t m_ownSrc = 0x1122334455667788ull;
        std::uint32_t m_session = 0;
        std::uint64_t m_peerSrc = 0;
        std::uint16_t m_txNum = 0;
        std::uint16_t m_rxNum = 0;
        bool m_connected = false;
        int m_sessions = 0;
        int m_discs = 0;
        int m_faults = 0;
        Bytes m_received;
    };
}
