#pragma once

// One end of a byte-stream check over the shared-memory transport, used in the test program
// and in the peer program of the two-process test: it sends a seeded pseudo-random stream in
// chunks of random size (many larger than a ring) and checks every byte it receives against
// the stream the other end sends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QtSharedMemTransp/SharedMemTransp.h"
#include "Utils/ByteArray.h"
#include "Utils/Random.h"
#include "Utils/StringUtils.h"

namespace ShmTest
{
    constexpr std::uint32_t c_serverSeed = 7;
    constexpr std::uint32_t c_clientSeed = 99;

    // What an end saw, readable from any thread.
    class Status
    {
    public:
        template <class Pred>
        bool WaitFor(Pred pred, int timeoutMs = 20000)
        {
            std::unique_lock lock(m_mutex);
            return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(*this); });
        }

        template <class F>
        void Update(F f)
        {
            {
                std::lock_guard lock(m_mutex);
                f(*this);
            }
            m_cv.notify_all();
        }

        template <class F>
        auto Read(F f)
        {
            std::lock_guard lock(m_mutex);
            return f(*this);
        }

        // "Connected", "Error: <reason>" and so on, in order.
        std::vector<std::string> states;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        bool sentAll = false;           // the last chunk is in the ring
        bool mismatch = false;
        std::uint64_t mismatchAt = 0;
        int sendBuffEmpty = 0;
        std::string data;               // the raw bytes, when kept

        bool Done(std::uint64_t total) const { return sentAll && received == total && !mismatch; }
        std::string LastState() const { return states.empty() ? std::string() : states.back(); }

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
    };

    inline std::string StateText(const QtSharedMemTransp::StateInfo& info)
    {
        std::string s = QtSharedMemTransp::StateName(info.m_state);
        if (!info.m_reason.empty()) s += ": " + Utils::UnicodeToUtf8(info.m_reason);
        return s;
    }

    // Lives on one message thread: made, used and destroyed there.
    class StreamPeer
    {
    public:
        struct Config
        {
            bool server = true;
            std::wstring name;
            std::uint64_t total = 200000;       // bytes each end sends
            std::uint32_t ringSize = 4096;
            int tickMs = 5;
        };

        StreamPeer(const Config& cfg, Status& status)
            : m_cfg(cfg), m_status(status),
              m_sendGen(cfg.server ? c_serverSeed : c_clientSeed),
              m_recvGen(cfg.server ? c_clientSeed : c_serverSeed),
              m_chunkGen(cfg.server ? 1 : 2)
        {
            auto fn = [this](const QtSharedMemTransp::Event::Variant& e) { OnEvent(e); };
            if (cfg.server)
            {
                QtSharedMemTransp::ServerProfile p(cfg.name, fn);
                Tune(p);
                p.m_srvToCliSize = cfg.ringSize;
                p.m_cliToSrvSize = cfg.ringSize;
                m_transp = QtSharedMemTransp::CreateServer(p);
            }
            else
            {
                QtSharedMemTransp::ClientProfile p(cfg.name, fn);
                Tune(p);
                m_transp = QtSharedMemTransp::CreateClient(p);
            }
        }

        QtSharedMemTransp::ITransp& Transp() { return *m_transp; }

    private:
        void Tune(QtSharedMemTransp::ClientProfile& p) const
        {
            p.m_tickMs = m_cfg.tickMs;
            p.m_sendQueueFactor = 32.0;
        }

        void OnEvent(const QtSharedMemTransp::Event::Variant& e)
        {
            using namespace QtSharedMemTransp;
            if (boost::get<Event::StateChanged>(&e))
            {
                const StateInfo info = m_transp->GetState();
                m_status.Update([&](Status& s) { s.states.push_back(StateText(info)); });
                if (info.m_state == State::Connected) SendBurst();
            }
            else if (boost::get<Event::SendBuffEmpty>(&e))
            {
                m_status.Update([&](Status& s) { ++s.sendBuffEmpty; });
                SendBurst();
            }
            else if (const auto* d = boost::get<Event::Data>(&e))
            {
                Check(d->m_data);
            }
        }

        // A few chunks at a time, the next few once they are all in the ring, so that the
        // queue stays within its limit.
        void SendBurst()
        {
            if (m_sent == m_cfg.total)
            {
                m_status.Update([](Status& s) { s.sentAll = true; });
                return;
            }
            const std::uint32_t chunks = m_chunkGen.Next(4) + 1;
            for (std::uint32_t i = 0; i < chunks && m_sent < m_cfg.total; ++i)
            {
                std::uint64_t size = m_chunkGen.Next(3 * m_cfg.ringSize) + 1;
                if (size > m_cfg.total - m_sent) size = m_cfg.total - m_sent;
                Utils::ByteArray chunk(static_cast<unsigned>(size));
                for (std::uint64_t n = 0; n < size; ++n)
                {
                    const std::uint8_t b = static_cast<std::uint8_t>(m_sendGen.Next(256));
                    chunk.Append(&b, 1, false);
                }
                m_sent += size;
                m_transp->SendData(chunk);
            }
            m_status.Update([&](Status& s) { s.sent = m_sent; });
        }

        void Check(const Utils::ByteArray& data)
        {
            bool bad = false;
            std::uint64_t badAt = 0;
            for (unsigned i = 0; i < data.Size() && !bad; ++i)
            {
                if (data.Data()[i] != static_cast<std::uint8_t>(m_recvGen.Next(256)))
                {
                    bad = true;
                    badAt = m_received + i;
                }
            }
            m_received += data.Size();
            m_status.Update([&](Status& s) {
                s.received = m_received;
                if (bad && !s.mismatch) s.mismatch = true, s.mismatchAt = badAt;
            });
        }

        Config m_cfg;
        Status& m_status;
        Utils::Random m_sendGen;
        Utils::Random m_recvGen;
        Utils::Random m_chunkGen;
        std::uint64_t m_sent = 0;
        std::uint64_t m_received = 0;
        std::unique_ptr<QtSharedMemTransp::ITransp> m_transp;
    };
}
