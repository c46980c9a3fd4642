#pragma once

// The sound port on the engine's audio devices and the device-less conference joined to it.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>
#include <pjmedia.h>

#include "PjShared/PjPortConnectionRule.h"
#include "VdiSonorel/PjBridgePort.h"

namespace VdiSonorel
{
    class PjSndPort : boost::noncopyable
    {
    public:
        // 10 ms frames at the playback device's default rate; capture only when withCapture.
        PjSndPort(pj_pool_t* pPool, bool withCapture, int playbackDevId, int captureDevId);
        ~PjSndPort();

        // Starts the device; the conference calls it once it is connected.
        void Start();

        pj_pool_t* Pool() const;
        pjmedia_snd_port* Get() const { return m_pPort; }
        const pjmedia_snd_port_param& Param() const { return m_param; }

    private:
        pj_pool_t* m_pPool;
        pjmedia_snd_port_param m_param;
        pjmedia_snd_port* m_pPort = nullptr;
    };

    class PjConf : boost::noncopyable
    {
    public:
        static constexpr unsigned c_maxSlots = 16;

        struct Slot
        {
            int m_portId;
            PjShared::PjPortConnectionRule m_rule;
            // What joined in the port's place (PjBridgePort::For), held until it leaves.
            std::shared_ptr<PjBridgePort> m_adapter;
        };

        explicit PjConf(PjSndPort& sndPort);
        // Only the sound-card slot may be left.
        ~PjConf();

        // Every port joins in a form the conference takes safely (PjBridgePort); raises
        // PjShared::PjMediaException for a port it cannot take.
        int AddPort(pjmedia_port& port, PjShared::PjPortConnectionRule rule);
        void RemovePort(int slot);
        void SetMicLevel(float level);

        const std::vector<Slot>& Slots() const { return m_slots; }
        BridgeFormat Format() const;
        pjmedia_conf* Get() const { return m_pConf; }

    private:
        void Connect(int source, int sink);

        pj_pool_t* m_pPool;
        pjmedia_conf* m_pConf = nullptr;
        std::vector<Slot> m_slots;
    };

    // The receive-level adjustment of the sound-card slot for a microphone level.
    int MicLevelAdjustment(float level);
}
