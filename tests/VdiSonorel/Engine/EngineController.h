#pragma once

// The controller's end of the built engine's control connection: a loopback listener whose
// port the engine is given, then a reader thread that keeps every packet the engine sends.
// With it, the bounds and the control ids the engine tests share.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SonorelControl/SncFakeController.h"

namespace EngineTest
{
    constexpr int c_exitBoundMs = 20000;
    // The sanitizer build of the engine on a loaded machine: generous bounds for what must come.
    constexpr int c_comeBoundMs = 30000;
    constexpr int c_clientInfoBoundMs = 15000;

    // Control ids from the request and response tables.
    constexpr std::int32_t c_reqStreamStart = 0;
    constexpr std::int32_t c_reqStreamStop = 1;
    constexpr std::int32_t c_reqGlobalState = 2;
    constexpr std::int32_t c_reqSetAudioDevice = 6;
    constexpr std::int32_t c_reqSpkDigitalLevel = 7;
    constexpr std::int32_t c_reqMicDigitalLevel = 8;
    constexpr std::int32_t c_reqDevVolume = 9;
    constexpr std::int32_t c_reqMicTracking = 10;
    constexpr std::int32_t c_respClientInfo = 1;
    constexpr std::int32_t c_respClientEvent = 2;
    constexpr std::int32_t c_respDeviceLists = 3;
    constexpr std::int32_t c_respDevVolume = 4;
    constexpr std::int32_t c_respMicLevel = 5;

    // Whether f comes true within the bound; asked every 10 ms.
    inline bool WaitUntil(const std::function<bool()>& f, int boundMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        for (;;)
        {
            if (f()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    class Controller
    {
    public:
        Controller() : m_port(m_listener.Listen()) {}
        ~Controller() { Stop(); }
        Controller(const Controller&) = delete;
        Controller& operator=(const Controller&) = delete;

        int Port() const { return m_port; }

        // The engine's connection within the bound (a loaded machine's sanitizer build can
        // take a while to start); from then on the reader keeps what it sends, until it ends.
        bool Accept(int boundMs = c_comeBoundMs)
        {
            pollfd p{m_listener.Fd(), POLLIN, 0};
            if (::poll(&p, 1, boundMs) != 1) return false;
            m_peer = m_listener.Accept();
            if (!m_peer) return false;
            m_reader = std::thread([this] {
                while (!m_stop)
                {
                    pollfd q{m_peer->Fd(), POLLIN, 0};
                    if (::poll(&q, 1, 50) != 1) continue;
                    const boost::optional<SncTest::WirePacket> packet = SncTest::ReadPacket(*m_peer);
                    if (!packet) break;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_packets.push_back(*packet);
                }
            });
            return true;
        }
        bool Send(const std::string& packet) { return m_peer->WriteAll(packet); }
        void Stop()
        {
            m_stop = true;
            if (m_reader.joinable()) m_reader.join();
            if (m_peer) m_peer->Close();
        }

        std::vector<SncTest::WirePacket> Packets(std::int32_t cmd)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<SncTest::WirePacket> out;
            for (const SncTest::WirePacket& p : m_packets)
                if (p.header.cmd == cmd) out.push_back(p);
            return out;
        }
        std::size_t Count(std::int32_t cmd) { return Packets(cmd).size(); }
        bool WaitCount(std::int32_t cmd, std::size_t n, int boundMs = c_comeBoundMs)
        {
            return WaitUntil([&] { return Count(cmd) >= n; }, boundMs);
        }
        bool WaitClientInfo() { return WaitCount(c_respClientInfo, 1, c_clientInfoBoundMs); }

    private:
        SncTest::RawSocket m_listener;
        int m_port;
        std::unique_ptr<SncTest::RawSocket> m_peer;
        std::thread m_reader;
        std::atomic<bool> m_stop{false};
        std::mutex m_mutex;
        std::vector<SncTest::WirePacket> m_packets;
    };
}
