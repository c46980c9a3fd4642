/*
 * Lets the conference read and write a port in bridge-sized frames while the port sees only frames
 * of its own size. For checks the port and picks the chunk length; the constructor sizes the
 * buffers and hooks the static callbacks into m_port. Reads go from OnGetFrame to GetFrame, which
 * calls ReceiveChunk when its chunk is used up; writes go from OnPutFrame to PutFrame, which calls
 * TransmitChunk when a chunk is full. The two directions share the port and the sizes but no
 * buffer or counter. Sizes and positions count samples of all channels together.
 */
#include "VdiSonorel/PjBridgePort.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <pjmedia/errno.h>
#include <pjmedia/format.h>

#include "ESS/Assert.h"
#include "PjShared/MediaHandling.h"

namespace VdiSonorel
{
    namespace
    {
        constexpr std::uint32_t c_signature = PJMEDIA_SIG_CLASS_PORT_AUD('B', 'R');
        constexpr unsigned c_bytesPerSample = 2;

        // The port's name is taken by its length, not up to a terminating zero, and a negative
        // length counts as empty.
        [[noreturn]] void Refuse(const pjmedia_port& port, const char* why)
        {
            const pjmedia_audio_format_detail& a = port.info.fmt.det.aud;
            ESS::RaiseException<PjShared::PjMediaException>(
                ESS_HERE,
                fmt::format(L"the bridge cannot take port '{}' ({} Hz, {} channels, {} bits, {} samples a frame): {}",
                            std::wstring(port.info.name.ptr, port.info.name.ptr + std::max<pj_ssize_t>(port.info.name.slen, 0)),
                            a.clock_rate, a.channel_count, a.bits_per_sample, PJMEDIA_AFD_SPF(&a),
                            std::wstring(why, why + std::strlen(why))),
                nullptr);
        }

        // Brings the count samples that start at from to the front of the buffer. The two ranges
        // overlap when more samples remain than were consumed, hence memmove.
        void MoveDown(std::vector<pj_int16_t>& buf, unsigned from, unsigned count)
        {
            if (count > 0) std::memmove(buf.data(), buf.data() + from, count * sizeof(pj_int16_t));
        }
    }

    std::unique_ptr<PjBridgePort> PjBridgePort::For(const BridgeFormat& bridge, pjmedia_port& port,
                                                    pj_pool_factory* factory)
    {
        ESS_ASSERT(factory);
        ESS_ASSERT(bridge.m_clockRate > 0 && bridge.m_channelCount > 0);
        ESS_ASSERT(bridge.m_samplesPerFrame > 0 && bridge.m_samplesPerFrame % bridge.m_channelCount == 0);
        if (port.info.fmt.type != PJMEDIA_TYPE_AUDIO) Refuse(port, "not audio");
        const pjmedia_audio_format_detail& a = port.info.fmt.det.aud;
        const unsigned rate = a.clock_rate;
        const unsigned channels = a.channel_count;
        const unsigned spf = PJMEDIA_AFD_SPF(&a);
        if (a.bits_per_sample != 16) Refuse(port, "not 16-bit samples");
        // Zero channels must be refused before the frame check and the sums below divide by the
        // count.
        if (channels == 0 || channels > c_maxChannels) Refuse(port, "channel count out of bounds");
        if (rate < c_minRate || rate > c_maxRate) Refuse(port, "rate out of bounds");
        // Up to a second a frame keeps the buffers bounded.
        if (spf == 0 || spf % channels != 0 || spf > rate * channels) Refuse(port, "frame out of bounds");

        const unsigned bridgeFrame = bridge.m_samplesPerFrame / bridge.m_channelCount;
        const unsigned frame = spf / channels;
        // The conference rebuffers frames that tile its own with no sample left over: each
        // read then lands in an empty buffer, or fills it exactly. It sizes that buffer by
        // frame times in whole milliseconds, dividing by the port's: a frame under a
        // millisecond (0 there) goes through the adapter, whose frame is the bridge's.
        const bool wholeMillisecond = static_cast<std::uint64_t>(frame) * 1000 >= rate;
        // With a bridge of 16 kHz and 160 samples, port frames of 80 or 320 samples are taken as
        // they are, while 240 needs the adapter even at the same rate.
        if (rate == bridge.m_clockRate && wholeMillisecond && (frame % bridgeFrame == 0 || bridgeFrame % frame == 0))
            return nullptr;

        // Finds the shortest run of bridge frames that is a whole number of samples at the port's
        // rate. For 160 samples at 16 kHz and a port at 22050 Hz, one frame would be 220.5
        // samples, two are 441, so k is 2. With equal rates k is 1.
        for (unsigned k = 1; k <= c_maxChunkFrames; ++k)
        {
            // In 64 bits, as the product of frame and rate can outgrow 32.
            const std::uint64_t in = static_cast<std::uint64_t>(k) * bridgeFrame * rate;
            if (in % bridge.m_clockRate == 0)
                return std::unique_ptr<PjBridgePort>(new PjBridgePort(bridge, port, factory, k));
        }
        Refuse(port, "no chunk whole at both rates");
    }

    // The initialisers use members set before them, so the order of declaration in the class
    // matters. A stereo port at 22050 Hz on a 16 kHz bridge of 160 samples a channel gets m_frame
    // 320, m_chunkIn 882 and m_chunkOut 640 with two frames a chunk.
    PjBridgePort::PjBridgePort(const BridgeFormat& bridge, pjmedia_port& port, pj_pool_factory* factory,
                               unsigned chunkFrames)
        : m_inner(port),
          m_channels(port.info.fmt.det.aud.channel_count),
          m_innerFrame(PJMEDIA_AFD_SPF(&port.info.fmt.det.aud)),
          m_frame(bridge.m_samplesPerFrame / bridge.m_channelCount * m_channels),
          m_chunkIn(static_cast<unsigned>(static_cast<std::uint64_t>(chunkFrames) * m_frame *
                                          port.info.fmt.det.aud.clock_rate / bridge.m_clockRate)),
          m_chunkOut(chunkFrames * m_frame)
    {
        const unsigned rate = port.info.fmt.det.aud.clock_rate;
        m_pool = pj_pool_create(factory, "bridgePort", 1024, 1024, nullptr);
        ESS_ASSERT(m_pool);
        try
        {
            // With equal rates both resamplers stay null and the two chunk sizes are the same, so
            // the adapter only rebuffers.
            if (rate != bridge.m_clockRate)
            {
                // pjmedia's resampler keeps a chunk's history and look-ahead; a chunk is a whole
                // number of samples at both rates, so each run takes m_chunkIn and gives m_chunkOut.
                PJ_MEDIA_CHECK(pjmedia_resample_create(m_pool, PJ_TRUE, PJ_TRUE, m_channels, rate, bridge.m_clockRate,
                                                       m_chunkIn, &m_rxResample));
                PJ_MEDIA_CHECK(pjmedia_resample_create(m_pool, PJ_TRUE, PJ_TRUE, m_channels, bridge.m_clockRate, rate,
                                                       m_chunkOut, &m_txResample));
            }
            // Zeroed first, so the callbacks not set below stay null.
            std::memset(&m_port, 0, sizeof(m_port));
            PJ_MEDIA_CHECK(pjmedia_port_info_init(&m_port.info, &port.info.name, c_signature, bridge.m_clockRate,
                                                  m_channels, 16, m_frame));
        }
        catch (...)
        {
            // The destructor does not run when the constructor raises, so the pool is released
            // here.
            pj_pool_release(m_pool);
            throw;
        }
        // The callbacks find the adapter through this pointer, so the object must stay at its
        // address while the conference holds the port.
        m_port.port_data.pdata = this;
        m_port.get_frame = &PjBridgePort::OnGetFrame;
        m_port.put_frame = &PjBridgePort::OnPutFrame;

        // A port frame more than a chunk: a read tops up what is short of a chunk, a write
        // leaves less than a port frame behind.
        m_rxIn.assign(m_chunkIn + m_innerFrame, 0);
        m_rxOut.assign(m_chunkOut, 0);
        // Marks the chunk as used up, so the first GetFrame fetches one instead of handing out the
        // initial zeros.
        m_rxOutPos = m_chunkOut;
        m_txIn.assign(m_chunkOut, 0);
        m_txOut.assign(m_chunkIn + m_innerFrame, 0);
    }

    PjBridgePort::~PjBridgePort()
    {
        // The resamplers were created from the pool, so they go before it. The port itself is not
        // destroyed here.
        if (m_rxResample) pjmedia_resample_destroy(m_rxResample);
        if (m_txResample) pjmedia_resample_destroy(m_txResample);
        pj_pool_release(m_pool);
    }

    pj_status_t PjBridgePort::OnGetFrame(pjmedia_port* port, pjmedia_frame* frame)
    {
        auto* self = static_cast<PjBridgePort*>(port->port_data.pdata);
        // GetFrame writes exactly m_frame samples without looking at the size, so a buffer of
        // another size is refused here.
        if (frame->buf == nullptr || frame->size != self->m_frame * c_bytesPerSample)
        {
            frame->type = PJMEDIA_FRAME_TYPE_NONE;
            return PJ_EINVAL;
        }
        self->GetFrame(*frame);
        return PJ_SUCCESS;
    }

    pj_status_t PjBridgePort::OnPutFrame(pjmedia_port* port, pjmedia_frame* frame)
    {
        auto* self = static_cast<PjBridgePort*>(port->port_data.pdata);
        // The conference's frames without audio (its heart-beat to a port nobody feeds)
        // carry no samples: they count as silence.
        const bool audio = frame->type == PJMEDIA_FRAME_TYPE_AUDIO;
        if (audio && (frame->buf == nullptr || frame->size != self->m_frame * c_bytesPerSample)) return PJ_EINVAL;
        self->PutFrame(*frame);
        return PJ_SUCCESS;
    }

    // Reads port frames until a chunk is there and keeps the surplus for the next one. With a
    // chunk of 441 and port frames of 512, the first call leaves 71 samples and the second 142;
    // after the seventh, 497 remain, so the eighth reads nothing.
    void PjBridgePort::ReceiveChunk()
    {
        while (m_rxInCount < m_chunkIn)
        {
            pjmedia_frame f;
            std::memset(&f, 0, sizeof(f));
            // Set before the call, so a port that leaves the type alone counts as having no audio.
            f.type = PJMEDIA_FRAME_TYPE_NONE;
            f.buf = m_rxIn.data() + m_rxInCount;
            f.size = m_innerFrame * c_bytesPerSample;
            const pj_status_t status = pjmedia_port_get_frame(&m_inner, &f);
            // A failed read or a frame without audio still takes its place as zeros, which keeps
            // the timing and lets the loop end.
            if (status != PJ_SUCCESS || f.type != PJMEDIA_FRAME_TYPE_AUDIO)
                std::fill_n(m_rxIn.begin() + m_rxInCount, m_innerFrame, static_cast<pj_int16_t>(0));
            m_rxInCount += m_innerFrame;
            if (status == PJ_SUCCESS && f.type == PJMEDIA_FRAME_TYPE_AUDIO) m_rxInAudioEnd = m_rxInCount;
        }

        // One audio frame is enough to make the whole chunk audio; a chunk without any skips the
        // resampler.
        m_rxOutAudio = m_rxInAudioEnd > 0;
        if (!m_rxOutAudio)
            std::fill(m_rxOut.begin(), m_rxOut.end(), static_cast<pj_int16_t>(0));
        else if (m_rxResample)
            pjmedia_resample_run(m_rxResample, m_rxIn.data(), m_rxOut.data());
        else
            std::copy_n(m_rxIn.begin(), m_chunkOut, m_rxOut.begin());
        m_rxOutPos = 0;

        m_rxInCount -= m_chunkIn;
        // Surplus audio marks the next chunk too: an end at 512 less a chunk of 441 leaves 71,
        // even if the port falls silent.
        m_rxInAudioEnd = m_rxInAudioEnd > m_chunkIn ? m_rxInAudioEnd - m_chunkIn : 0;
        MoveDown(m_rxIn, m_chunkIn, m_rxInCount);
    }

    void PjBridgePort::GetFrame(pjmedia_frame& frame)
    {
        // m_chunkOut is a multiple of m_frame, so the position meets it exactly. With 320 and 160,
        // every second call fetches a chunk.
        if (m_rxOutPos == m_chunkOut) ReceiveChunk();
        std::copy_n(m_rxOut.begin() + m_rxOutPos, m_frame, static_cast<pj_int16_t*>(frame.buf));
        m_rxOutPos += m_frame;
        frame.type = m_rxOutAudio ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE;
    }

    // Frames without audio are stored as zeros, so they fill the chunk at the same pace, and one
    // audio frame marks all of it as audio.
    void PjBridgePort::PutFrame(const pjmedia_frame& frame)
    {
        if (frame.type == PJMEDIA_FRAME_TYPE_AUDIO)
        {
            std::copy_n(static_cast<const pj_int16_t*>(frame.buf), m_frame, m_txIn.begin() + m_txInCount);
            m_txInAudio = true;
        }
        else
            std::fill_n(m_txIn.begin() + m_txInCount, m_frame, static_cast<pj_int16_t>(0));
        m_txInCount += m_frame;
        if (m_txInCount == m_chunkOut) TransmitChunk();
    }

    void PjBridgePort::TransmitChunk()
    {
        // Less than a port frame is left over from the last call, so a whole chunk fits behind it.
        // The chunk sizes are named by side, not direction: here m_chunkOut samples go in and
        // m_chunkIn come out.
        pj_int16_t* out = m_txOut.data() + m_txOutCount;
        if (!m_txInAudio)
            std::fill_n(out, m_chunkIn, static_cast<pj_int16_t>(0));
        else if (m_txResample)
            pjmedia_resample_run(m_txResample, m_txIn.data(), out);
        else
            std::copy_n(m_txIn.begin(), m_chunkIn, out);
        m_txOutCount += m_chunkIn;
        if (m_txInAudio) m_txOutAudioEnd = m_txOutCount;
        m_txInCount = 0;
        m_txInAudio = false;

        // One chunk may give no port frame or several: 441 samples make none of 512, but two of
        // 160 with 121 left over.
        while (m_txOutCount >= m_innerFrame)
        {
            pjmedia_frame f;
            std::memset(&f, 0, sizeof(f));
            f.timestamp.u64 = m_txTimestamp;
            // Silence is passed on as a frame without a buffer, so the port is still called once
            // for each of its frames.
            if (m_txOutAudioEnd > 0)
            {
                f.type = PJMEDIA_FRAME_TYPE_AUDIO;
                f.buf = m_txOut.data();
                f.size = m_innerFrame * c_bytesPerSample;
            }
            else
                f.type = PJMEDIA_FRAME_TYPE_NONE;
            // The port's refusal of a frame is its own affair, as with the conference's writes.
            pjmedia_port_put_frame(&m_inner, &f);
            // Timestamps count samples per channel, so a stereo frame of 1024 adds 512. They
            // advance for silent and refused frames too.
            m_txTimestamp += m_innerFrame / m_channels;
            m_txOutCount -= m_innerFrame;
            m_txOutAudioEnd = m_txOutAudioEnd > m_innerFrame ? m_txOutAudioEnd - m_innerFrame : 0;
            // Only after the port has had the frame, whose buffer is the front of m_txOut.
            MoveDown(m_txOut, m_innerFrame, m_txOutCount);
        }
    }
}
