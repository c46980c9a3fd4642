#pragma once

// The built engine started against a controller played here over loopback TCP: ready once
// its set-up records (the device list, then a device volume) have come; what it sends after
// that is read and dropped on a thread of its own until Close, whose closing of the
// connection ends the engine.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "EngineStartWire.h"
#include "VdiSonorel/Engine/EngineProcess.h"

class EngineControl
{
public:
    static constexpr std::int32_t c_cmdAudioDeviceList = 3;
    static constexpr std::int32_t c_cmdDevVolume = 4;

    EngineControl(EngineTest::EngineProcess& engine, int waitMs)
    {
        EngineStartWire::Socket listener(SOCK_STREAM);
        const int controlPort = listener.Listen();
        engine.Start({"VMware", std::to_string(::getpid()), "127.0.0.1:" + std::to_string(controlPort)});
        const int fd = listener.Accept(waitMs);
        if (fd < 0)
        {
            m_why = "the engine did not connect";
            return;
        }
        m_control = std::make_unique<EngineStartWire::Socket>(fd, true);
        std::int32_t cmd = -1;
        std::string payload;
        bool lists = false;
        while (!m_ready && m_control->ReadPacket(cmd, payload, waitMs))
        {
            lists = lists || cmd == c_cmdAudioDeviceList;
            m_ready = lists && cmd == c_cmdDevVolume;
        }
        if (!m_ready)
        {
            m_why = "the engine's set-up records did not come";
            return;
        }
        m_drain = std::thread([this] {
            std::int32_t c = 0;
            std::string p;
            while (!m_stopDrain)
                if (m_control->Wait(50) && !m_control->ReadPacket(c, p, 1000)) break;
        });
    }
    ~EngineControl() { Close(); }
    EngineControl(const EngineControl&) = delete;
    EngineControl& operator=(const EngineControl&) = delete;

    bool Ready() const { return m_ready; }
    const std::string& Why() const { return m_why; }
    bool Send(const std::string& packet) { return m_control && m_control->WriteAll(packet); }

    void Close()
    {
        m_stopDrain = true;
        if (m_drain.joinable()) m_drain.join();
        m_control.reset();
    }

private:
    std::unique_ptr<EngineStartWire::Socket> m_control;
    bool m_ready = false;
    std::string m_why;
    std::atomic<bool> m_stopDrain{false};
    std::thread m_drain;
};
