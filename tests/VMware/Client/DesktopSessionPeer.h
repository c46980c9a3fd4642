#pragma once

// The desktop's side of the session over the channel for the tests, on the hand-written
// session wire and server state (DesktopWire/SessionWire.h): it does not use the plug-in's
// session code, so a misreading there cannot confirm itself here. It plays the server:
// accepts sessions, answers pings and disconnects, and carries data both ways.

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
#include "DesktopWire/SessionWire.h"

namespace VcTestHost
{
    using DesktopWire::Bytes;
    using DesktopWire::Crc32;
    using DesktopWire::GetBE;
    using DesktopWire::PacketStream;
    using DesktopWire::SerializePacket;
    using DesktopWire::SessionCmd;
    using DesktopWire::SessionPacket;
    using DesktopWire::cmdConnect;
    using DesktopWire::cmdData;
    using DesktopWire::cmdDisc;
    using DesktopWire::cmdPing;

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

        bool WaitSessions(int n) { return WaitFor([&] { return m_state.Sessions() >= n && m_state.Connected(); }); }
        bool WaitDiscs(int n) { return WaitFor([&] { return m_state.Discs() >= n; }); }
        bool WaitReceived(std::size_t n) { return WaitFor([&] { return m_received.size() >= n; }); }

        int Sessions()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_state.Sessions();
        }
        int Discs()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_state.Discs();
        }
        bool Connected()
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_state.Connected();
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
            return m_state.Faults();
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
                    if (m_state.Connected()) out.swap(m_outbox);
                }
                for (const Bytes& d : out) Send(cmdData, d);
            }
        }

        void Handle(const SessionPacket& p)
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const DesktopWire::SessionState::Outcome r = m_state.Accept(p);
            if (r.accepted && p.cmd == cmdData) m_received.insert(m_received.end(), p.data.begin(), p.data.end());
            lock.unlock();
            if (r.reply) Send(*r.reply, {});
            if (r.accepted && p.cmd != cmdPing) m_cv.notify_all();
        }

        void Send(std::uint16_t cmd, const Bytes& data)
        {
            SessionPacket p;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                p = m_state.Outgoing(cmd, data);
            }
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
        DesktopWire::SessionState m_state{0x1122334455667788ull};
        Bytes m_received;
    };
}
