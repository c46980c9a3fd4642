/*
 * Decides from the first media line of two SDPs whether the agreed audio is encrypted. A secure
 * transport profile on either side settles it; otherwise both sides must carry key attributes.
 */
#include "VdiSonorel/SdpEncryption.h"

#include <initializer_list>

#include <pj/string.h>

namespace VdiSonorel
{
    namespace
    {
        // Picks by position without looking at the media type; an SDP without media lines gives
        // null.
        const pjmedia_sdp_media* AudioLine(const pjmedia_sdp_session& sdp)
        {
            return sdp.media_count > 0 ? sdp.media[0] : nullptr;
        }

        bool HasAttr(unsigned count, pjmedia_sdp_attr* const* attrs, const char* name)
        {
            for (unsigned i = 0; i < count; ++i)
                if (attrs[i] != nullptr && pj_stricmp2(&attrs[i]->name, name) == 0) return true;
            return false;
        }

        bool SecureProfile(const pjmedia_sdp_media& m)
        {
            // Searched as a part of the text and without regard to case, so SAVP also finds
            // RTP/SAVPF.
            pj_str_t savp = pj_str(const_cast<char*>("SAVP"));
            pj_str_t tls = pj_str(const_cast<char*>("TLS"));
            return pj_stristr(&m.desc.transport, &savp) != nullptr || pj_stristr(&m.desc.transport, &tls) != nullptr;
        }

        // Keys for the audio line: on the line itself, or for the whole session (a=key-mgmt
        // may stand there and then covers every line; a=crypto there is taken alike).
        bool OffersKeys(const pjmedia_sdp_session& sdp, const pjmedia_sdp_media& m)
        {
            for (const char* name : {"crypto", "key-mgmt"})
                if (HasAttr(m.attr_count, m.attr, name) || HasAttr(sdp.attr_count, sdp.attr, name)) return true;
            return false;
        }
    }

    bool AgreedOnEncryption(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote)
    {
        const pjmedia_sdp_media* l = AudioLine(local);
        const pjmedia_sdp_media* r = AudioLine(remote);
        if ((l != nullptr && SecureProfile(*l)) || (r != nullptr && SecureProfile(*r))) return true;
        // For plain RTP/AVP lines, a=crypto in both SDPs gives true; in the offer alone it gives
        // false.
        return l != nullptr && r != nullptr && OffersKeys(local, *l) && OffersKeys(remote, *r);
    }
}
