// libFuzzer target of the conference bridge with players and listeners at any rate and
// frame: pjmedia's conference made as the engine makes it (10 ms frames, mono, at a rate the
// engine's device runs), each port joined the way the engine joins it (PjBridgePort, then
// pjmedia_conf_add_port), the player wired to the device side and to the listener, and the
// bridge ticked by hand.
//
// Input: byte 0 chooses the bridge's rate (16, 32 or 48 kHz); bytes 1-2 the player's rate and
// frame, bytes 3-4 the listener's. A rate byte below 0xe0 picks one of the mp3 rates (8 to
// 48 kHz), above it a rate of its own (7 kHz up to about 193 kHz in steps of 6011 Hz). A frame
// byte: bit 7 two channels; low 7 bits 0 the mp3 player's frame (20 ms cut to whole samples),
// 1 10 ms, 2 40 ms, else that many times 37 samples. Then operations, each a byte whose low 2
// bits say what: 0 and 1 tick the bridge (1 to 64 times, from the upper bits), 2 sets what the
// player gives (audio, frames without audio, errors), 3 the player's samples (a sine, full
// scale, noise).
//
// Checked: every frame a port is handed has the port's own size, and each port runs at its
// own rate: after n ticks the player has been asked for at least n * 10 ms of samples and at
// most a frame and the largest chunk more (errors aside), and the listener has been handed at most n * 10 ms
// and at least that less a frame and a chunk.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <pjlib.h>
#include <pjmedia.h>

#include "ESS/Exceptions.h"
#include "VdiSonorel/PjBridgePort.h"

namespace
{
    const unsigned c_bridgeRates[] = {16000, 32000, 48000};
    const unsigned c_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    constexpr unsigned c_maxTicks = 3000;

    struct Env
    {
        pj_caching_pool cp;

        Env()
        {
            if (pj_init() != PJ_SUCCESS) std::abort();
            pj_log_set_level(0);
            pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        }
    };

    Env& TheEnv()
    {
        static Env* env = new Env;  // lives to the process's end
        return *env;
    }

    unsigned Rate(std::uint8_t b)
    {
        return b < 0xe0 ? c_rates[b % (sizeof(c_rates) / sizeof(c_rates[0]))] : 7000u + (b - 0xe0u) * 6011u;
    }

    // Samples per frame of all channels.
    unsigned Frame(std::uint8_t b, unsigned rate, unsigned channels)
    {
        const unsigned sel = b & 0x7f;
        const unsigned perChannel = sel == 0 ? rate * 20 / 1000 : sel == 1 ? rate / 100 : sel == 2 ? rate * 40 / 1000 : sel * 37;
        return perChannel * channels;
    }

    // A port that checks the frames it is handed and counts them, per channel.
    struct TestPort
    {
        enum Mode { Audio, NoAudio, Error };

        TestPort(const char* name, unsigned rate, unsigned channels, unsigned spf)
        {
            const pj_str_t n = pj_str(const_cast<char*>(name));
            pjmedia_port_info_init(&port.info, &n, PJMEDIA_SIG_CLASS_PORT_AUD('F', 'Z'), rate, channels, 16, spf);
            port.port_data.pdata = this;
            port.get_frame = &Get;
            port.put_frame = &Put;
            // pjmedia keeps the frame as a time in whole microseconds: its own count of samples
            // (one less for some frames) is the one the port is handed.
            this->spf = PJMEDIA_PIA_SPF(&port.info);
            this->channels = channels;
        }

        static pj_status_t Get(pjmedia_port* p, pjmedia_frame* f)
        {
            auto* self = static_cast<TestPort*>(p->port_data.pdata);
            if (f->buf == nullptr || f->size != self->spf * 2) __builtin_trap();
            self->asked += self->spf / self->channels;
            if (self->mode == Error) return PJ_EINVALIDOP;
            if (self->mode == NoAudio)
            {
                f->type = PJMEDIA_FRAME_TYPE_NONE;
                return PJ_SUCCESS;
            }
            auto* s = static_cast<pj_int16_t*>(f->buf);
            for (unsigned i = 0; i < self->spf; ++i, ++self->phase)
            {
                switch (self->pattern)
                {
                case 0: s[i] = static_cast<pj_int16_t>(12000 * std::sin(self->phase * 0.07)); break;
                case 1: s[i] = (self->phase / 9) % 2 ? 32767 : -32768; break;
                default:
                    self->noise = self->noise * 1103515245u + 12345u;
                    s[i] = static_cast<pj_int16_t>(self->noise >> 16);
                }
            }
            f->type = PJMEDIA_FRAME_TYPE_AUDIO;
            return PJ_SUCCESS;
        }

        static pj_status_t Put(pjmedia_port* p, pjmedia_frame* f)
        {
            auto* self = static_cast<TestPort*>(p->port_data.pdata);
            if (f->type == PJMEDIA_FRAME_TYPE_AUDIO && (f->buf == nullptr || f->size != self->spf * 2)) __builtin_trap();
            self->handed += self->spf / self->channels;
            return PJ_SUCCESS;
        }

        pjmedia_port port{};
        unsigned spf = 0;
        unsigned channels = 1;
        Mode mode = Audio;
        unsigned pattern = 0;
        unsigned phase = 0;
        std::uint32_t noise = 1;
        std::uint64_t asked = 0;   // per channel
        std::uint64_t handed = 0;  // per channel
    };

    // Joins as the engine's bridge joins a port; the adapter (if any) is kept in `adapter`.
    bool Join(pjmedia_conf* conf, pj_pool_t* pool, const VdiSonorel::BridgeFormat& bridge, TestPort& p,
              std::unique_ptr<VdiSonorel::PjBridgePort>& adapter, unsigned& slot)
    {
        try
        {
            adapter = VdiSonorel::PjBridgePort::For(bridge, p.port, pool->factory);
        }
        catch (const ESS::BaseException&)
        {
            return false;
        }
        pjmedia_port& joined = adapter ? adapter->Port() : p.port;
        if (pjmedia_conf_add_port(conf, pool, &joined, &p.port.info.name, &slot) != PJ_SUCCESS) __builtin_trap();
        return true;
    }

    void CheckRate(const TestPort& p, unsigned ticks, bool asked)
    {
        const std::uint64_t due = std::uint64_t{ticks} * p.port.info.fmt.det.aud.clock_rate / 100;
        const std::uint64_t ahead = std::uint64_t{p.port.info.fmt.det.aud.clock_rate} *
                                        VdiSonorel::PjBridgePort::c_maxChunkFrames / 100 + p.spf / p.channels + 1;
        if (asked && (p.asked < due || p.asked > due + ahead)) __builtin_trap();
        if (!asked && (p.handed > due || p.handed + ahead < due)) __builtin_trap();
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TheEnv();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Env& env = TheEnv();
    if (size < 5) return 0;
    const unsigned bridgeRate = c_bridgeRates[data[0] % 3];
    const VdiSonorel::BridgeFormat bridge{bridgeRate, 1, bridgeRate / 100};
    const unsigned playerRate = Rate(data[1]), playerChannels = (data[2] & 0x80) ? 2 : 1;
    const unsigned listenerRate = Rate(data[3]), listenerChannels = (data[4] & 0x80) ? 2 : 1;
    TestPort player("player", playerRate, playerChannels, Frame(data[2], playerRate, playerChannels));
    TestPort listener("listener", listenerRate, listenerChannels, Frame(data[4], listenerRate, listenerChannels));
    data += 5;
    size -= 5;

    pj_pool_t* pool = pj_pool_create(&env.cp.factory, "fuzz", 4000, 4000, nullptr);
    pjmedia_conf* conf = nullptr;
    if (pjmedia_conf_create(pool, 4, bridgeRate, 1, bridge.m_samplesPerFrame, 16, PJMEDIA_CONF_NO_DEVICE, &conf) !=
        PJ_SUCCESS)
        __builtin_trap();
    std::unique_ptr<VdiSonorel::PjBridgePort> playerAdapter, listenerAdapter;
    unsigned playerSlot = 0, listenerSlot = 0;
    const bool hasPlayer = Join(conf, pool, bridge, player, playerAdapter, playerSlot);
    const bool hasListener = Join(conf, pool, bridge, listener, listenerAdapter, listenerSlot);
    if (hasPlayer && pjmedia_conf_connect_port(conf, playerSlot, 0, 0) != PJ_SUCCESS) __builtin_trap();
    if (hasPlayer && hasListener && pjmedia_conf_connect_port(conf, playerSlot, listenerSlot, 0) != PJ_SUCCESS)
        __builtin_trap();

    pjmedia_port* master = pjmedia_conf_get_master_port(conf);
    std::unique_ptr<pj_int16_t[]> out(new pj_int16_t[bridge.m_samplesPerFrame]);
    unsigned ticks = 0;
    bool errors = false;
    for (; size > 0 && ticks < c_maxTicks; ++data, --size)
    {
        const std::uint8_t op = *data;
        switch (op & 3)
        {
        case 2:
            player.mode = static_cast<TestPort::Mode>((op >> 2) % 3);
            errors = errors || player.mode == TestPort::Error;
            break;
        case 3: player.pattern = (op >> 2) % 3; break;
        default:
            for (unsigned n = 1 + (op >> 2) % 64; n > 0 && ticks < c_maxTicks; --n, ++ticks)
            {
                pjmedia_frame f{};
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = out.get();
                f.size = bridge.m_samplesPerFrame * 2;
                if (pjmedia_port_get_frame(master, &f) != PJ_SUCCESS) __builtin_trap();
            }
        }
    }
    // The conference asks a port it takes as it is again at once after an error: only an
    // adapted player keeps its pace through errors.
    if (hasPlayer && (!errors || playerAdapter)) CheckRate(player, ticks, true);
    if (hasListener) CheckRate(listener, ticks, false);

    // The conference lets go of a port before its adapter goes.
    if (hasListener) pjmedia_conf_remove_port(conf, listenerSlot);
    if (hasPlayer) pjmedia_conf_remove_port(conf, playerSlot);
    listenerAdapter.reset();
    playerAdapter.reset();
    pjmedia_conf_destroy(conf);
    pj_pool_release(pool);
    return 0;
}
