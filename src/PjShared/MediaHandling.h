#pragma once

// SDP texts parsed by pjmedia, and the error type of failed pjmedia calls.

#include <cstddef>
#include <string>

#include <boost/noncopyable.hpp>
#include <pjmedia/sdp.h>

#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "PjShared/EndptPool.h"
#include "PjShared/PjsExecApi.h"

namespace PjShared
{
    // Tag of ESS::InternalException for pjmedia calls that failed.
    struct PjMediaHandling
    {
    };
    using PjMediaException = ESS::InternalException<PjMediaHandling>;

    class ParsedSdp : boost::noncopyable
    {
    public:
        // Raises ESS::Exception when pjmedia cannot parse the text.
        ParsedSdp(pjmedia_endpt* endpt, const std::string& sdp);

        const pjmedia_sdp_session* Get() const { return m_pSdp; }
        const std::string& Text() const { return m_sdpStr; }

    private:
        std::string m_sdpStr;
        EndptPool m_pool;
        pjmedia_sdp_session* m_pSdp = nullptr;
    };

    // pjmedia's print of the session, whatever its length.
    std::string SdpToString(const pjmedia_sdp_session& sdp);

    // An SDP text as the log shows it: SRTP keys masked, and at most c_sdpLogBytes of it, the
    // middle of a longer one replaced by a marker that says how many bytes were cut.
    constexpr std::size_t c_sdpLogBytes = 3072;
    std::wstring SdpForLog(const std::string& sdp);
}

// Raises PjShared::PjMediaException with the status's text when status is not 0.
#define PJ_MEDIA_CHECK(status)                                                                              \
    do {                                                                                                    \
        const pj_status_t pjStatus_ = (status);                                                             \
        if (pjStatus_ != PJ_SUCCESS)                                                                        \
            ::ESS::RaiseException<::PjShared::PjMediaException>(                                           \
                ESS_HERE, ::PjShared::Helpers::ResolveErrorDesc(pjStatus_), nullptr);                       \
    } while (false)

// A pjmedia release that must not fail: its failure ends the process with the status's text.
#define PJ_MEDIA_RELEASE(status)                                                                            \
    do {                                                                                                    \
        const pj_status_t pjStatus_ = (status);                                                             \
        if (pjStatus_ != PJ_SUCCESS)                                                                        \
            ::ESS::AssertionFailed(::PjShared::Helpers::ResolveErrorDesc(pjStatus_), ESS_HERE, true);       \
    } while (false)
