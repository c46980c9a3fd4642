#pragma once

// Whether the media two SDPs agreed on for the audio line (their first media line, the one a
// stream is made from) is encrypted. There is no SRTP here, so such a call is refused; a
// plain call is played, however much encryption was offered and declined on the way:
// - a secure profile (RTP/SAVP, RTP/SAVPF, UDP/TLS/RTP/SAVP...) on either side's audio line
//   is encrypted media;
// - keys (a=crypto, a=key-mgmt) on both sides are an offer of keys that the answer took up;
//   on one side only they are an offer the other side declined (an answer adds keys only
//   where the offer had them), which leaves the call plain;
// - a fingerprint beside a line whose profile is not TLS belongs to another line of the
//   session (a TLS one, such as BFCP's) and says nothing of the audio.

#include <pjmedia/sdp.h>

namespace VdiSonorel
{
    bool AgreedOnEncryption(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote);
}
