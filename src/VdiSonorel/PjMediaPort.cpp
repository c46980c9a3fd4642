/*
 * Lets pjmedia's C callbacks reach C++ frame functions. The constructor fills in a pjmedia_port
 * whose port_data points back at its PjMediaPort; the static callbacks recover the object from
 * there, and the private overloads wrap the buffer as 16-bit samples for the function held in the
 * params. A false result from that function becomes PJ_EINVALIDOP. The callbacks run on pjmedia's
 * threads without a lock here, so the port must be detached before it is destroyed.
 */
#include "VdiSonorel/PjMediaPort.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "PjShared/PjsExecApi.h"

namespace PjShared
{
    std::string PjAudioParams::ToString() const
    {
        return fmt::format("ch count {}, rate {}, bits per sample {}, samples per frame {}", m_channelCount,
                           m_clockRate, m_bitsPerSample, m_samplesPerFrame);
    }

    PjMediaPortParams::PjMediaPortParams(CvLogV2::Log& log, const PjAudioParams& audio, FrameFn getFrame,
                                         FrameFn putFrame)
        : m_log(log), m_audio(audio), m_getFrame(std::move(getFrame)), m_putFrame(std::move(putFrame))
    {
        m_log.Add(CvLogV2::LegacyTags::Instance().Info, "Created media params for: {}", m_audio.ToString());
    }

    // The params are copied, so the caller's object may be a local, but the log inside is a
    // reference and must outlive the port.
    PjMediaPort::PjMediaPort(const PjMediaPortParams& params, const std::string& name) : m_params(params), m_name(name)
    {
        // Zeroing leaves the callbacks that are not set below null, on_destroy among them, so
        // pjmedia_port_destroy has none to call.
        std::memset(&m_port, 0, sizeof(m_port));
        // pjmedia keeps the name's pointer: it points into m_name, which lives as long as the port.
        pj_str_t pjName;
        pjName.ptr = m_name.data();
        pjName.slen = static_cast<pj_ssize_t>(m_name.size());
        const PjAudioParams& a = m_params.m_audio;
        Helpers::PjsExecApi(
            m_params.m_log,
            [&] {
                return static_cast<int>(pjmedia_port_info_init(&m_port.info, &pjName, c_signature, a.m_clockRate,
                                                               a.m_channelCount, a.m_bitsPerSample,
                                                               a.m_samplesPerFrame));
            },
            L"pjmedia_port_info_init", true);
        m_port.port_data.pdata = this;
        m_port.get_frame = &PjMediaPort::GetFrame;
        m_port.put_frame = &PjMediaPort::PutFrame;
    }

    PjMediaPort::~PjMediaPort()
    {
        // Raised first, so that a frame call overlapping the destruction trips the assertions in
        // GetFrame and PutFrame. It waits for nothing.
        m_inDeletion.store(1);
        Helpers::PjsExecApi(
            m_params.m_log, [this] { return static_cast<int>(pjmedia_port_destroy(&m_port)); },
            L"pjmedia_port_destroy", true);
    }

    pj_status_t PjMediaPort::GetFrame(pjmedia_port* port, pjmedia_frame* frame)
    {
        ESS_ASSERT(port != 0);
        ESS_ASSERT(frame != 0);
        auto* self = static_cast<PjMediaPort*>(port->port_data.pdata);
        // A request without a buffer is answered with "no audio" and success, not treated as an
        // error.
        if (self == nullptr || frame->buf == nullptr || frame->size == 0)
        {
            frame->type = PJMEDIA_FRAME_TYPE_NONE;
            return PJ_SUCCESS;
        }
        return self->GetFrame(*frame);
    }

    pj_status_t PjMediaPort::PutFrame(pjmedia_port* port, pjmedia_frame* frame)
    {
        ESS_ASSERT(port != 0);
        ESS_ASSERT(frame != 0);
        auto* self = static_cast<PjMediaPort*>(port->port_data.pdata);
        // Frames without samples are dropped with success; the function given at construction sees
        // only real data.
        if (self == nullptr || frame->buf == nullptr || frame->size == 0) return PJ_SUCCESS;
        return self->PutFrame(*frame);
    }

    int PjMediaPort::GetFrame(pjmedia_frame& frame)
    {
        ESS_ASSERT(!m_inDeletion.load());
        bool ok = false;
        if (m_params.m_getFrame)
        {
            // The size is in bytes: 320 bytes make 160 samples. A single byte makes none, and the
            // function is not called.
            const unsigned count = static_cast<unsigned>(frame.size / 2);
            if (count > 0) ok = m_params.m_getFrame(CvDsp::RawFrame<short>(static_cast<short*>(frame.buf), count));
        }
        frame.type = ok ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE;
        // Checked again because the deletion may have begun while the function ran.
        ESS_ASSERT(!m_inDeletion.load());
        return ok ? PJ_SUCCESS : PJ_EINVALIDOP;
    }

    int PjMediaPort::PutFrame(pjmedia_frame& frame)
    {
        ESS_ASSERT(!m_inDeletion.load());
        bool ok = false;
        // Without a function a frame that has data is refused with PJ_EINVALIDOP, as with
        // PjPlayer's port, which only delivers.
        if (m_params.m_putFrame)
        {
            const unsigned count = static_cast<unsigned>(frame.size / 2);
            if (count > 0) ok = m_params.m_putFrame(CvDsp::RawFrame<short>(static_cast<short*>(frame.buf), count));
        }
        ESS_ASSERT(!m_inDeletion.load());
        return ok ? PJ_SUCCESS : PJ_EINVALIDOP;
    }

    // Counts samples, not bytes: with 100 of 160 used, samples 100 to 159 are cleared; with all
    // used, none.
    void ZeroAudioFrameEnd(const CvDsp::RawFrame<short>& f, unsigned usedInBegin)
    {
        ESS_ASSERT(usedInBegin <= f.m_count);
        std::fill(f.m_pFrame + usedInBegin, f.m_pFrame + f.m_count, static_cast<short>(0));
    }
}
