#pragma once

// Frames taken from the stream's jitter buffer through a short look-ahead queue, so that
// the frame after the one being played is at hand for FEC recovery. Without a proxy (depth
// below 1) every call goes straight to the jitter buffer. Used by the audio thread only.

#include <cstdint>
#include <deque>
#include <memory>

#include <boost/noncopyable.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "Opus/RawMemPool.h"
#include "PjOpus/OpusCodecConfig.h"
#include "PjOpus/PjmediaCodecExt.h"

namespace PjOpus::Detail
{
    struct JbPeekResult
    {
        std::int32_t m_frameType = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
        std::int32_t m_seq = 0;
        const void* m_data = nullptr;
        std::uint32_t m_size = 0;
    };

    class JbProxy : boost::noncopyable
    {
    public:
        class Proxy : boost::noncopyable
        {
        public:
            Proxy(CvLogV2::Log& log, const OpusCodecConfig& config);
            ~Proxy();

            void Get(CodecExtJbGet& params);
            JbPeekResult Peek(pjmedia_jbuf* jb);

            std::size_t QueueSize() const { return m_queue.size(); }
            const Utils::RawMemPool* Pool() const { return m_pool.get(); }

        private:
            struct Frame
            {
                Utils::RawMemPool::Block m_block;
                std::uint32_t m_size = 0;
                char m_frameType = 0;
                std::uint32_t m_bitInfo = 0;
                std::uint32_t m_ts = 0;
                std::int32_t m_seq = 0;
                unsigned m_span = 0;
            };

            void LazyInitPool(pjmedia_jbuf* jb);
            void GetFromJb(pjmedia_jbuf* jb);

            CvLogV2::Log& m_log;
            std::uint32_t m_preCache;
            std::uint32_t m_lostN;
            bool m_tracing;
            std::unique_ptr<Utils::RawMemPool> m_pool;
            std::deque<Frame> m_queue;
            std::uint32_t m_lostCounter = 0;
        };

        JbProxy(const CvLogV2::Log& parent, const OpusCodecConfig& config);

        void Get(CodecExtJbGet& params);
        JbPeekResult Peek(pjmedia_jbuf* jb);

        const Proxy* GetProxy() const { return m_proxy.get(); }

    private:
        CvLogV2::Log m_log;
        std::unique_ptr<Proxy> m_proxy;
    };
}
