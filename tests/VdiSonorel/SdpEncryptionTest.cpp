// Which pairs of SDPs agreed on encrypted audio (refused: there is no SRTP here) and which are
// plain calls that offered encryption on the way or carry another line's fingerprint.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia.h>

#include "PjShared/MediaHandling.h"
#include "VdiSonorel/PjClasses.h"
#include "VdiSonorel/SdpEncryption.h"

namespace
{
    // Sdp() joins its pieces with no separator, so each constant here carries its own CRLF;
    // without it two lines would run into one.
    const std::string c_crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    const std::string c_keyMgmt = "a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAsAyONQ6gAAAAAJAAAQbWlrZXlAZXhhbXBsZS5jb20\r\n";
    // Two attributes in one piece, so wherever Sdp() puts it, the fingerprint and its setup role
    // stay together at the same level.
    const std::string c_fingerprint = "a=fingerprint:sha-256 12:34:56:78:9A:BC:DE:F0\r\na=setup:actpass\r\n";

    // An SDP with the audio line first; session attributes before it, the audio line's after
    // its rtpmap, and any further lines after it.
    std::string Sdp(const std::string& proto, const std::string& audioAttrs = "", const std::string& sessionAttrs = "",
                    const std::string& later = "")
    {
        // In SDP an a= line belongs to the m= line above it, or to the whole session when none has
        // come yet. sessionAttrs must therefore stay before m=audio and audioAttrs after it, and
        // an m= line in later ends the audio line's section.
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + sessionAttrs +
               "m=audio 8100 " + proto + " 0\r\na=rtpmap:0 PCMU/8000\r\n" + audioAttrs + later;
    }

    // A BFCP line over TLS, whose fingerprint may stand at the session's level.
    const std::string c_bfcp = "m=application 9 TCP/TLS/BFCP *\r\na=setup:actpass\r\n";

    struct Case
    {
        // Becomes the test's name through the generator lambda below, so it must be unique in the
        // list and hold only letters, digits and underscores, as GoogleTest demands.
        const char* name;
        std::string local;
        std::string remote;
        // The expected verdict for both orders of the pair, since the test also asks with the
        // sides swapped.
        bool encrypted;
    };

    // GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
    // instead of a dump of the struct, so it has to stay in the namespace of Case.
    void PrintTo(const Case& c, std::ostream* os)
    {
        *os << c.name;
    }

    // The pool and the media endpoint are made once for the suite and shared by its cases, which
    // use the endpoint only to parse their SDPs.
    class SdpEncryption : public ::testing::TestWithParam<Case>
    {
    protected:
        static void SetUpTestSuite()
        {
            // pjlib has to be up before a pool or an endpoint is made; a failed assertion returns
            // here and leaves both pointers null.
            ASSERT_EQ(pj_init(), PJ_SUCCESS);
            s_pool = std::make_unique<VdiSonorel::PjCachingPool>();
            s_endpt = std::make_unique<VdiSonorel::PjMediaEndpt>(*s_pool);
        }

        static void TearDownTestSuite()
        {
            // Reverse order of creation: the endpoint was built on the pool, so it has to go
            // first.
            s_endpt.reset();
            s_pool.reset();
        }

        static std::unique_ptr<VdiSonorel::PjCachingPool> s_pool;
        static std::unique_ptr<VdiSonorel::PjMediaEndpt> s_endpt;
    };

    std::unique_ptr<VdiSonorel::PjCachingPool> SdpEncryption::s_pool;
    std::unique_ptr<VdiSonorel::PjMediaEndpt> SdpEncryption::s_endpt;

    TEST_P(SdpEncryption, IsJudgedByWhatTheSdpsAgreed)
    {
        const Case& c = GetParam();
        PjShared::ParsedSdp local(s_endpt->Get(), c.local);
        PjShared::ParsedSdp remote(s_endpt->Get(), c.remote);
        // The references passed here come from the two ParsedSdp objects, which stay in scope
        // until both comparisons are done.
        EXPECT_EQ(c.encrypted, VdiSonorel::AgreedOnEncryption(*local.Get(), *remote.Get()));
        // The judgement is the same whichever side offered.
        EXPECT_EQ(c.encrypted, VdiSonorel::AgreedOnEncryption(*remote.Get(), *local.Get()));
    }

    // A secure profile on one side is enough for true, in either letter case and even without
    // keys. Under plain RTP/AVP both sides must carry keys: c_crypto on both gives true, on one
    // only gives false. Keys may stand at the session's level, and key-mgmt on one side pairs with
    // crypto on the other. A fingerprint under RTP/AVP doesn't count, and neither do keys that
    // stand only under a second audio line.
    INSTANTIATE_TEST_SUITE_P(
        Pairs, SdpEncryption,
        ::testing::Values(
            Case{"PlainOnBothSides", Sdp("RTP/AVP"), Sdp("RTP/AVP"), false},
            Case{"SavpAnswerToAPlainOffer", Sdp("RTP/AVP"), Sdp("RTP/SAVP", c_crypto), true},
            Case{"SavpfWithoutKeys", Sdp("RTP/AVP"), Sdp("RTP/SAVPF"), true},
            Case{"DtlsProfile", Sdp("RTP/AVP"), Sdp("UDP/TLS/RTP/SAVPF", c_fingerprint), true},
            Case{"ProfilesInLowerCase", Sdp("rtp/savp", c_crypto), Sdp("RTP/AVP"), true},
            Case{"OpportunisticOfferTakenUp", Sdp("RTP/AVP", c_crypto), Sdp("RTP/AVP", c_crypto), true},
            Case{"OpportunisticOfferDeclined", Sdp("RTP/AVP", c_crypto), Sdp("RTP/AVP"), false},
            Case{"KeyManagementTakenUp", Sdp("RTP/AVP", c_keyMgmt), Sdp("RTP/AVP", c_keyMgmt), true},
            Case{"KeyManagementDeclined", Sdp("RTP/AVP"), Sdp("RTP/AVP", c_keyMgmt), false},
            Case{"SessionKeyManagementCoversTheAudioLine", Sdp("RTP/AVP", "", c_keyMgmt), Sdp("RTP/AVP", c_crypto),
                 true},
            Case{"SessionFingerprintOfABfcpLine", Sdp("RTP/AVP", "", c_fingerprint, c_bfcp), Sdp("RTP/AVP"), false},
            Case{"SessionFingerprintsOnBothSides", Sdp("RTP/AVP", "", c_fingerprint, c_bfcp),
                 Sdp("RTP/AVP", "", c_fingerprint, c_bfcp), false},
            Case{"FingerprintBesideAPlainAudioLine", Sdp("RTP/AVP", c_fingerprint), Sdp("RTP/AVP", c_fingerprint),
                 false},
            Case{"KeysOnALaterLineOnly", Sdp("RTP/AVP", "", "", "m=audio 8102 RTP/AVP 0\r\n" + c_crypto),
                 Sdp("RTP/AVP", "", "", "m=audio 8102 RTP/AVP 0\r\n" + c_crypto), false}),
        [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
}
