// The engine start benchmark's baseline: the same road as the engine, in stock pjmedia calls
// alone. It sets up pjlib, the endpoint with the default codecs and the system's sound
// devices, connects to the controller and announces itself with an empty ClientInfo; on
// StreamStartData it opens the default devices through a sound port and a conference, and
// starts the RTP stream from the two SDPs. It ends when the controller closes the connection.
//   EngineStartBare <controller port>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pjlib-util.h>
#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "EngineStartWire.h"
#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "StockPjmediaCall.h"

namespace
{
    int Fail(const char* what, pj_status_t status = PJ_SUCCESS)
    {
        std::fprintf(stderr, "EngineStartBare: %s failed (%d)\n", what, status);
        return 1;
    }

#define BARE_CHECK(call)                                \
    do                                                  \
    {                                                   \
        const pj_status_t s_ = (call);                  \
        if (s_ != PJ_SUCCESS) return Fail(#call, s_);   \
    } while (0)

    int Run(int controllerPort)
    {
        pj_log_set_level(1);   // as quiet as the engine's console
        BARE_CHECK(pj_init());
        BARE_CHECK(pjlib_util_init());
        pj_caching_pool cp;
        pj_caching_pool_init(&cp, &pj_pool_factory_default_policy, 0);
        pjmedia_endpt* endpt = nullptr;
        BARE_CHECK(pjmedia_endpt_create(&cp.factory, nullptr, 1, &endpt));
        BARE_CHECK(pjmedia_codec_register_audio_codecs(endpt, nullptr));
        BARE_CHECK(pjmedia_aud_register_factory(&pjmedia_linux_snd_factory));
        pj_pool_t* pool = pjmedia_endpt_create_pool(endpt, "bare", 4096, 1024);

        EngineStartWire::Socket control(SOCK_STREAM);
        if (!control.Connect(controllerPort)) return Fail("connect");
        if (!control.WriteAll(EngineStartWire::Packet(false, EngineStartWire::c_cmdClientInfo, ""))) return Fail("send");

        std::int32_t cmd = -1;
        std::string payload;
        while (cmd != EngineStartWire::c_cmdStreamStartData)
            if (!control.ReadPacket(cmd, payload, 30000)) return Fail("StreamStartData");
        std::vector<std::string> fields = EngineStartWire::ParseTextFields(payload);
        if (fields.size() != 3) return Fail("StreamStartData fields");

        // The stream on the local SDP's port, the default devices under a conference.
        pjmedia_sdp_session *local = nullptr, *remote = nullptr;
        BARE_CHECK(pjmedia_sdp_parse(pool, fields[1].data(), fields[1].size(), &local));
        BARE_CHECK(pjmedia_sdp_parse(pool, fields[2].data(), fields[2].size(), &remote));
        // As the engine does: the next free even port when the SDP's is taken.
        const int port = local->media_count > 0 ? local->media[0]->desc.port : 0;
        pjmedia_transport* tp = nullptr;
        for (int p = port; p <= 8298 && !tp; p += 2)
            if (pjmedia_transport_udp_create3(endpt, pj_AF_INET(), "bare", nullptr, p, 0, &tp) != PJ_SUCCESS) tp = nullptr;
        if (!tp) return Fail("no free RTP port");
        StockPjmediaCall::Call call;
        const char* failed = nullptr;
        const pj_status_t opened = StockPjmediaCall::Open(endpt, pool, tp, local, remote, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV,
                                                          PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, call, failed);
        if (opened != PJ_SUCCESS) return Fail(failed, opened);

        // Until the controller goes (bounded: a benchmark must not hang).
        for (int i = 0; i < 600; ++i)
            if (!control.ReadPacket(cmd, payload, 100) && control.Wait(0)) break;

        StockPjmediaCall::CloseAll(call, tp, pool, endpt, cp);
        return 0;
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) return Fail("usage: EngineStartBare <controller port>");
    return Run(std::atoi(argv[1]));
}
