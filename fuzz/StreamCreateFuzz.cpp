// libFuzzer target of a call's creation from its two SDP texts, through the engine's own
// code: the stream parameters (PjStreamInfo: parsing, the refusal of encrypted media, the
// Opus rate), the RTP stream (Stream: the UDP transport on the engine's ports, the latch
// transport, the pjmedia stream with our codecs and Opus factory, its port joined to a
// bridge), a few frames each way, and the release of it all. A refusal is an exception, as
// the engine's stream list catches it; anything else (a crash, an assertion, a sanitizer's
// report, a port left in the bridge) is a finding.
//
// Input: the local SDP, a zero byte, the remote SDP. Without a zero byte the whole input is
// the remote SDP, against a local SDP that offers every codec the engine has.
//
// A stream is made only when both remote addresses (RTP and RTCP) are on loopback, so that a
// run never sends to the network.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <pjlib.h>
#include <pjmedia.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "PjOpus/PjOpusCodec.h"
#include "Utils/SafeRef.h"
#include "VdiSonorel/IAudioBridge.h"
#include "VdiSonorel/PjClasses.h"
#include "VdiSonorel/Streams.h"

namespace
{
    const char* const c_localSdp =
        "v=0\r\n"
        "o=- 1 1 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "c=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\n"
        "m=audio 8100 RTP/AVP 106 105 104 0 8 9 3 97 98 99 100 120\r\n"
        "a=rtpmap:106 opus/48000/2\r\n"
        "a=fmtp:106 useinbandfec=1;maxplaybackrate=48000;sprop-maxcapturerate=48000;stereo=0;sprop-stereo=0\r\n"
        "a=rtpmap:105 opus/48000\r\n"
        "a=rtpmap:104 opus/16000\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:9 G722/8000\r\n"
        "a=rtpmap:3 GSM/8000\r\n"
        "a=rtpmap:97 speex/16000\r\n"
        "a=rtpmap:98 speex/8000\r\n"
        "a=rtpmap:99 SILK/16000\r\n"
        "a=rtpmap:100 SILK/8000\r\n"
        "a=rtpmap:120 telephone-event/8000\r\n"
        "a=fmtp:120 0-16\r\n"
        "a=sendrecv\r\n";

    // Stands for the conference: it keeps the port the stream joins.
    class Bridge : public virtual Utils::SafeRefServer, public VdiSonorel::IAudioBridge
    {
    public:
        void SetMicLevel(float) override {}
        int AddPort(pjmedia_port& port, PjShared::PjPortConnectionRule) override
        {
            m_port = &port;
            return 1;
        }
        void RemovePort(int) override { m_port = nullptr; }
        Utils::SafeRef<IAudioBridge> GetSafeRef() override
        {
            return Utils::SafeRef<IAudioBridge>(Utils::SafeRef<Bridge>(this));
        }

        pjmedia_port* m_port = nullptr;
    };

    struct Env
    {
        std::unique_ptr<CvLogV2::Log> log;
        std::unique_ptr<PjOpus::IOpusCodec> opus;
        std::unique_ptr<VdiSonorel::PjCachingPool> pool;
        std::unique_ptr<VdiSonorel::PjMediaEndpt> endpt;
        std::unique_ptr<VdiSonorel::PjCodecs> codecs;
        Bridge bridge;

        Env()
        {
            if (pj_init() != PJ_SUCCESS) std::abort();
            pj_log_set_level(0);
            log = std::make_unique<CvLogV2::Log>(CvLogV2::GetRootLog(), "fuzz", CvLogV2::CtorMode::Generator);
            // The engine's order: the Opus factory's hooks before the codecs are registered.
            opus = PjOpus::CreateOpusCodec(PjOpus::OpusCodecSetup{*log, nullptr, {}});
            if (!opus) std::abort();
            pool = std::make_unique<VdiSonorel::PjCachingPool>();
            endpt = std::make_unique<VdiSonorel::PjMediaEndpt>(*pool);
            codecs = std::make_unique<VdiSonorel::PjCodecs>(*endpt);
        }
    };

    Env& TheEnv()
    {
        static Env* env = new Env;    // lives to the process's end
        return *env;
    }

    bool OnLoopback(const pj_sockaddr& a)
    {
        if (a.addr.sa_family == pj_AF_INET())
            return (pj_ntohl(a.ipv4.sin_addr.s_addr) >> 24) == 127;
        if (a.addr.sa_family == pj_AF_INET6())
        {
            static const pj_uint8_t c_loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            return pj_memcmp(&a.ipv6.sin6_addr, c_loop6, sizeof(c_loop6)) == 0;
        }
        return false;
    }

    // A few frames each way, as the conference moves them: a tone in, whatever comes out.
    void MoveFrames(pjmedia_port& port)
    {
        const unsigned samples = PJMEDIA_PIA_SPF(&port.info);
        std::vector<short> pcm(samples);
        for (unsigned round = 0; round < 3; ++round)
        {
            for (unsigned i = 0; i < samples; ++i) pcm[i] = static_cast<short>(((i + round * samples) % 40) * 400 - 8000);
            pjmedia_frame in{};
            in.type = PJMEDIA_FRAME_TYPE_AUDIO;
            in.buf = pcm.data();
            in.size = samples * sizeof(short);
            pjmedia_port_put_frame(&port, &in);
            pjmedia_frame out{};
            out.buf = pcm.data();
            out.size = samples * sizeof(short);
            pjmedia_port_get_frame(&port, &out);
            // A pull never claims more than the frame it was given.
            if (out.size > samples * sizeof(short)) __builtin_trap();
        }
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
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = input.find('\0');
    const std::string local = zero == std::string::npos ? std::string(c_localSdp) : input.substr(0, zero);
    const std::string remote = zero == std::string::npos ? input : input.substr(zero + 1);

    ESS::ExceptionStackTraceScopedDisabler noTrace;
    try
    {
        const VdiSonorel::PjStreamInfo info(env.endpt->Get(), local, remote);
        VdiSonorel::StreamInfoText(info.Get());
        if (!OnLoopback(info.Get().rem_addr) || !OnLoopback(info.Get().rem_rtcp)) return 0;

        const VdiSonorel::StreamBasicParams params(*env.log, *env.endpt, env.bridge.GetSafeRef(), "fuzz");
        VdiSonorel::Stream stream(params, info);
        if (env.bridge.m_port == nullptr || env.bridge.m_port != stream.GetStream().GetPort()) __builtin_trap();
        MoveFrames(*env.bridge.m_port);
    }
    catch (const std::exception&)
    {
        // A refused stream: what the engine logs and goes on from.
    }
    if (env.bridge.m_port != nullptr || env.bridge.SafeRefCount() != 0) __builtin_trap();
    return 0;
}
