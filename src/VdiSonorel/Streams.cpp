/*
 * Ties an RTP stream's life to the conference: construction sets up the transport, starts the
 * pjmedia stream and adds its port to the bridge, and destruction takes that port out again.
 */
#include "VdiSonorel/Streams.h"

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"

namespace VdiSonorel
{
    StreamBasicParams::StreamBasicParams(CvLogV2::Log& log, PjMediaEndpt& endpt, Utils::SafeRef<IAudioBridge> bridge,
                                         const std::string& name)
        : m_log(log), m_endpt(endpt), m_bridge(std::move(bridge)), m_name(name)
    {
    }

    Stream::Stream(const StreamBasicParams& params, const PjStreamInfo& info, unsigned preferredPort)
        : m_params(params), m_transp(params.m_endpt, preferredPort), m_stream(params.m_endpt, m_transp, info)
    {
        m_params.m_log.Add(CvLogV2::LegacyTags::Instance().Info, "Stream '{}' transport {}", m_params.m_name,
                           m_transp.Text());
        // Started before its port joins the bridge, so the conference does not exchange frames
        // with a stream that is not yet running.
        m_stream.Start();
        pjmedia_port* pPort = m_stream.GetPort();
        ESS_ASSERT(pPort);
        m_confSlot = m_params.m_bridge->AddPort(*pPort, PjShared::PjPortConnectionRule(
                                                             PjShared::PjPortConnectionRule::c_rtpStream));
    }

    Stream::~Stream()
    {
        // Out of the conference before the pjmedia stream goes.
        m_params.m_bridge->RemovePort(m_confSlot);
    }
}
