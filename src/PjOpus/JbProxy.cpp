/*
 * Takes frames from a pjmedia jitter buffer either directly or through a Proxy that delays them in
 * a queue of its own and can drop some on purpose. Each Proxy::Get moves one frame from the jitter
 * buffer to the back of the queue and, once enough are waiting, hands out the front one. Frame
 * bytes live in pool blocks sized by the jitter buffer, which is first seen at a Get or Peek.
 * Proxy::Peek shows the queued frame that the next Get would deliver, if there is one.
 */
#include "PjOpus/JbProxy.h"

#include <cstring>

#include <boost/format.hpp>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"

namespace PjOpus::Detail
{
    namespace
    {
        const CvLogV2::Tag& Info()
        {
            return CvLogV2::LegacyTags::Instance().Info;
        }

        JbPeekResult PjmediaJbPeek(pjmedia_jbuf* jb)
        {
            const void* data = nullptr;
            pj_size_t size = 0;
            char type = 0;
            pj_uint32_t bitInfo = 0;
            pj_uint32_t ts = 0;
            int seq = 0;
            pjmedia_jbuf_peek_frame(jb, 0, &data, &size, &type, &bitInfo, &ts, &seq);
            return JbPeekResult{type, seq, data, static_cast<std::uint32_t>(size)};
        }

        // The span of the slot just taken, which the stream plays a missing frame for.
        unsigned LastSpan(pjmedia_jbuf* jb)
        {
#if SONOREL_PJ_CODEC_HOOKS
            return pjmedia_jbuf_get_last_span(jb);
#else
            (void)jb;
            return 0;
#endif
        }
    }

    JbProxy::Proxy::Proxy(CvLogV2::Log& log, const OpusCodecConfig& config)
        : m_log(log), m_preCache(static_cast<std::uint32_t>(config.m_jbWrapPreCache)),
          m_lostN(static_cast<std::uint32_t>(config.m_jbWrapLostN)), m_tracing(config.m_tracing)
    {
        ESS_ASSERT(m_preCache > 0);
        m_log.Add(Info(), (boost::format("Proxy created, pre-cache %s, lostN %s") % m_preCache % m_lostN).str().c_str());
    }

    JbProxy::Proxy::~Proxy()
    {
        if (!m_pool) return;
        m_log.Add(Info(), ("pool status: " + m_pool->Alloc().Status()).c_str());
        // The frames give their blocks back first: the pool was made with its leak check on and
        // would halt on any still out.
        m_queue.clear();
        m_pool.reset();
    }

    // The first jitter buffer seen sets the block size for good. GetFromJb uses the pool without a
    // test, so Get calls this first.
    void JbProxy::Proxy::LazyInitPool(pjmedia_jbuf* jb)
    {
        ESS_ASSERT(jb);
        if (m_pool) return;
        pjmedia_jb_state state{};
        const pj_status_t res = pjmedia_jbuf_get_state(jb, &state);
        ESS_ASSERT(res == PJ_SUCCESS);
        m_log.Add(Info(), ("jb proxy frame size: " + std::to_string(state.frame_size)).c_str());
        m_pool = std::make_unique<Utils::RawMemPool>(state.frame_size, 1, true);
    }

    void JbProxy::Proxy::GetFromJb(pjmedia_jbuf* jb)
    {
        ESS_ASSERT(jb);
        Frame f{m_pool->Get()};
        // The jitter buffer copies no more than the room it is told of.
        pj_size_t size = m_pool->BlockSize();
        int seq = 0;
        pjmedia_jbuf_get_frame3(jb, f.m_block.Data(), &size, &f.m_frameType, &f.m_bitInfo, &f.m_ts, &seq);
        f.m_size = static_cast<std::uint32_t>(size);
        f.m_seq = seq;
        f.m_span = LastSpan(jb);
        m_queue.push_back(std::move(f));
    }

    void JbProxy::Proxy::Get(CodecExtJbGet& params)
    {
        ESS_ASSERT(params.m_frame != 0);
        LazyInitPool(params.m_jb);
        GetFromJb(params.m_jb);

        // With a pre-cache of 3, the first two calls report a prefetch frame and the third
        // delivers the first real one; from then on two frames stay queued between calls.
        if (m_queue.size() < m_preCache)
        {
            params.m_frameType = PJMEDIA_JB_ZERO_PREFETCH_FRAME;
            params.m_size = 0;
            return;
        }

        const Frame& front = m_queue.front();
        // Read before m_size is overwritten: on entry it is the room in the caller's buffer.
        const pj_size_t room = params.m_size;
        params.m_frameType = front.m_frameType;
        if (front.m_frameType == PJMEDIA_JB_NORMAL_FRAME)
        {
            // A frame larger than the caller's buffer cannot be handed over: it counts as lost.
            if (front.m_size <= room)
                std::memcpy(params.m_frame, front.m_block.Data(), front.m_size);
            else
                params.m_frameType = PJMEDIA_JB_MISSING_FRAME;
        }
        params.m_size = front.m_size;
        params.m_bitInfo = front.m_bitInfo;
        params.m_ts = front.m_ts;
        params.m_seq = front.m_seq;
        params.m_span = front.m_span;
        m_queue.pop_front();

        ++m_lostCounter;
        // With m_lostN at 10, the tenth delivered frame is reported missing if it and the next are
        // normal; if not, the counter keeps growing and the following call tries again. Opus
        // carries FEC data for a lost frame in the packet after it, so that one has to be present.
        // A pre-cache of 1 leaves the queue empty here and nothing is dropped.
        if (m_lostN != 0 && m_lostCounter >= m_lostN && params.m_frameType == PJMEDIA_JB_NORMAL_FRAME &&
            !m_queue.empty() && m_queue.front().m_frameType == PJMEDIA_JB_NORMAL_FRAME)
        {
            m_lostCounter = 0;
            params.m_frameType = PJMEDIA_JB_MISSING_FRAME;
            if (m_tracing) m_log.Add(Info(), "frame lost!");
        }
    }

    JbPeekResult JbProxy::Proxy::Peek(pjmedia_jbuf* jb)
    {
        ESS_ASSERT(jb);
        LazyInitPool(jb);
        // The next Get adds a frame before it delivers, hence the + 1: at a pre-cache of 3, two
        // queued frames are enough. The returned pointer holds only until that Get pops the frame.
        if (!m_queue.empty() && m_queue.size() + 1 >= m_preCache)
        {
            const Frame& f = m_queue.front();
            return JbPeekResult{f.m_frameType, f.m_seq, f.m_block.Data(), f.m_size};
        }
        return JbPeekResult{};
    }

    JbProxy::JbProxy(const CvLogV2::Log& parent, const OpusCodecConfig& config) : m_log(parent, "jb")
    {
        // Values below 1, negatives included, are sorted out here, before Proxy casts to unsigned.
        if (config.m_jbWrapPreCache >= 1)
            m_proxy = std::make_unique<Proxy>(m_log, config);
        else
            m_log.Add(Info(), "proxy is disabled");
    }

    void JbProxy::Get(CodecExtJbGet& params)
    {
        ESS_ASSERT(params.m_codec && params.m_jb && params.m_frame);
        if (m_proxy)
        {
            m_proxy->Get(params);
            return;
        }
        pj_size_t size = params.m_size;    // in: the room of the stream's buffer
        int seq = 0;
        pjmedia_jbuf_get_frame3(params.m_jb, params.m_frame, &size, &params.m_frameType, &params.m_bitInfo,
                                &params.m_ts, &seq);
        params.m_size = static_cast<std::uint32_t>(size);
        params.m_seq = seq;
        params.m_span = LastSpan(params.m_jb);
    }

    JbPeekResult JbProxy::Peek(pjmedia_jbuf* jb)
    {
        ESS_ASSERT(jb);
        return m_proxy ? m_proxy->Peek(jb) : PjmediaJbPeek(jb);
    }
}
