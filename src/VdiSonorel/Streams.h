#pragma once

// The entries of the engine's stream list: RTP streams here, local streams elsewhere.

#include <string>

#include <boost/noncopyable.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "Utils/IBasicInterface.h"
#include "Utils/SafeRef.h"
#include "VdiSonorel/IAudioBridge.h"
#include "VdiSonorel/PjClasses.h"

namespace VdiSonorel
{
    // What every stream is made from; the bridge reference is held while the params live.
    struct StreamBasicParams
    {
        StreamBasicParams(CvLogV2::Log& log, PjMediaEndpt& endpt, Utils::SafeRef<IAudioBridge> bridge,
                          const std::string& name);
        StreamBasicParams(const StreamBasicParams& other) = default;
        StreamBasicParams& operator=(const StreamBasicParams&) = delete;

        CvLogV2::Log& m_log;   // the engine's media log, which outlives every stream
        PjMediaEndpt& m_endpt;
        Utils::SafeRef<IAudioBridge> m_bridge;
        std::string m_name;
    };

    class IStream : public Utils::IBasicInterface
    {
    public:
        virtual const std::string& Name() const = 0;
        // The pjmedia stream of an RTP stream; local streams raise ESS::Exception.
        virtual PjMediaStream& GetStream() = 0;
    };

    // One RTP stream, running from construction to destruction, joined to the bridge.
    class Stream : public IStream, boost::noncopyable
    {
    public:
        // preferredPort (0: none) is tried before the usual search for a free port.
        Stream(const StreamBasicParams& params, const PjStreamInfo& info, unsigned preferredPort = 0);
        ~Stream() override;

        const std::string& Name() const override { return m_params.m_name; }
        PjMediaStream& GetStream() override { return m_stream; }

        int ConfSlot() const { return m_confSlot; }
        const MediaUdpTransp& Transport() const { return m_transp; }

    private:
        StreamBasicParams m_params;
        MediaUdpTransp m_transp;
        PjMediaStream m_stream;
        int m_confSlot = 0;
    };
}
