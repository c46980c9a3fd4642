#include "VdiSonorel/RemoteLatch.h"

namespace VdiSonorel
{
    RemoteLatch::RemoteLatch(const pj_sockaddr& remote, unsigned probation)
        : m_probation(probation > 0 ? probation : 1)
    {
        pj_sockaddr_cp(&m_remote, &remote);
        pj_bzero(&m_candidate, sizeof(m_candidate));
    }

    RemoteLatch::Verdict RemoteLatch::OnPacket(const pj_sockaddr& src, bool valid, std::uint32_t ssrc)
    {
        if (pj_sockaddr_cmp(&src, &m_remote) == 0)
        {
            // The stream checks what it gets; only a valid packet proves the peer is there.
            if (valid) m_latched = true;
            return Verdict::Pass;
        }
        if (m_latched || !valid) return Verdict::Drop;
        // A candidate must hold one address and one SSRC throughout: a flood of changing
        // sources or SSRCs never gets there.
        if (m_candidateCount > 0 && pj_sockaddr_cmp(&src, &m_candidate) == 0 && ssrc == m_candidateSsrc)
            ++m_candidateCount;
        else
        {
            pj_sockaddr_cp(&m_candidate, &src);
            m_candidateSsrc = ssrc;
            m_candidateCount = 1;
        }
        if (m_candidateCount < m_probation) return Verdict::Drop;
        pj_sockaddr_cp(&m_remote, &src);
        m_latched = true;
        m_candidateCount = 0;
        return Verdict::Switched;
    }

    void RemoteLatch::Predict(const pj_sockaddr& remote)
    {
        if (m_latched) return;
        pj_sockaddr_cp(&m_remote, &remote);
        m_candidateCount = 0;
    }
}
