#pragma once

// The form in which a port joins the conference bridge. pjmedia's conference resamples and
// rebuffers a port of another rate or frame one bridge frame (10 ms) at a time: for a rate
// whose 10 ms is not a whole number of samples (22.05 and 11.025 kHz) it rounds each step,
// so the port runs off its rate, and it reads a second port frame into a buffer sized for
// one. A port the conference cannot take as it is joins through an adapter that runs at the
// bridge's rate and frame, rebuffers the port's own frames and resamples in chunks that are
// whole numbers of samples at both rates.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>
#include <pjmedia/port.h>
#include <pjmedia/resample.h>

namespace VdiSonorel
{
    struct BridgeFormat
    {
        unsigned m_clockRate = 0;
        unsigned m_channelCount = 0;
        unsigned m_samplesPerFrame = 0;  // of all channels together
    };

    class PjBridgePort : boost::noncopyable
    {
    public:
        // The adapter for the port, or null when the conference takes the port as it is (the
        // bridge's rate, and frames that tile the bridge's). Raises PjShared::PjMediaException
        // for a port no chunk of at most c_maxChunkFrames bridge frames fits, or of a rate,
        // channel count, sample size or frame out of bounds. The port must outlive the adapter.
        static std::unique_ptr<PjBridgePort> For(const BridgeFormat& bridge, pjmedia_port& port,
                                                 pj_pool_factory* factory);

        static constexpr unsigned c_maxChunkFrames = 10;
        static constexpr unsigned c_minRate = 8000;
        static constexpr unsigned c_maxRate = 192000;
        static constexpr unsigned c_maxChannels = 8;

        ~PjBridgePort();

        pjmedia_port& Port() { return m_port; }
        // Per channel, in samples: port-side and bridge-side chunk.
        unsigned ChunkIn() const { return m_chunkIn / m_channels; }
        unsigned ChunkOut() const { return m_chunkOut / m_channels; }

    private:
        PjBridgePort(const BridgeFormat& bridge, pjmedia_port& port, pj_pool_factory* factory, unsigned chunkFrames);

        static pj_status_t OnGetFrame(pjmedia_port* port, pjmedia_frame* frame);
        static pj_status_t OnPutFrame(pjmedia_port* port, pjmedia_frame* frame);
        void GetFrame(pjmedia_frame& frame);
        void PutFrame(const pjmedia_frame& frame);
        void ReceiveChunk();
        void TransmitChunk();

        pjmedia_port& m_inner;
        const unsigned m_channels;
        const unsigned m_innerFrame;  // the port's frame, all channels
        const unsigned m_frame;       // the bridge-side frame at the port's channel count
        const unsigned m_chunkIn;     // a chunk at the port's rate, all channels
        const unsigned m_chunkOut;    // the same chunk at the bridge's rate
        pj_pool_t* m_pool = nullptr;
        pjmedia_resample* m_rxResample = nullptr;  // both null when the rates are the same
        pjmedia_resample* m_txResample = nullptr;
        pjmedia_port m_port;

        // Receive (port to bridge): the port's frames, then one resampled chunk handed out a
        // bridge frame at a time. An "audio end" is the count of leading samples that may
        // come from audio frames; the rest came from frames without audio.
        std::vector<pj_int16_t> m_rxIn;
        unsigned m_rxInCount = 0;
        unsigned m_rxInAudioEnd = 0;
        std::vector<pj_int16_t> m_rxOut;
        unsigned m_rxOutPos = 0;  // m_chunkOut when empty
        bool m_rxOutAudio = false;

        // Transmit (bridge to port): bridge frames up to a chunk, then the resampled chunk
        // handed out a port frame at a time.
        std::vector<pj_int16_t> m_txIn;
        unsigned m_txInCount = 0;
        bool m_txInAudio = false;
        std::vector<pj_int16_t> m_txOut;
        unsigned m_txOutCount = 0;
        unsigned m_txOutAudioEnd = 0;
        std::uint64_t m_txTimestamp = 0;
    };
}
