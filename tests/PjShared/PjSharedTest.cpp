// The shared pjmedia helpers: error texts, the pj call wrapper's lines and results, pools,
// typed results and SDP parsing on a real endpoint.
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Exceptions.h"
#include "PjShared/LogLines.h"
#include "PjShared/MediaHandling.h"
#include "PjShared/SipUaDetailsCommon.h"
#include "Support/EssDeath.h"
#include "Utils/StringUtils.h"

using PjShared::Helpers::ApiErrorDetails;
using PjShared::Helpers::PjsExecApi;
using PjShared::Helpers::ResolveErrorDesc;
using ::testing::HasSubstr;

namespace
{
    std::string Narrow(const std::wstring& s)
    {
        return Utils::UnicodeToUtf8(s);
    }

    // pjlib's own text of a status, as pj_strerror gives it.
    std::string PjText(pj_status_t status)
    {
        // The returned pj_str_t points into buf and goes by its length, so the text is copied out
        // before buf ends.
        char buf[256];
        const pj_str_t s = pj_strerror(status, buf, sizeof(buf));
        return std::string(s.ptr, static_cast<std::size_t>(s.slen));
    }

    class PjFixture : public ::testing::Test
    {
    protected:
        // pjlib must be up before the pool factory, and the endpoint takes its memory from that
        // factory, so TearDown undoes the steps in reverse.
        void SetUp() override
        {
            ASSERT_EQ(pj_init(), PJ_SUCCESS);
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            ASSERT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
            m_log.SetLevel(CvLogV2::LevelMask(31), true);
        }
        void TearDown() override
        {
            // gtest runs TearDown even after a failed SetUp, so the endpoint may still be null
            // here.
            if (m_endpt != nullptr) pjmedia_endpt_destroy(m_endpt);
            pj_caching_pool_destroy(&m_cp);
            pj_shutdown();
        }

        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "pjShared", CvLogV2::CtorMode::Generator};
    };
}

TEST(ResolveErrorDesc, DriverCodesHaveFixedNamesOtherCodesPjlibText)
{
    const struct
    {
        pj_status_t status;
        const char* text;
    } rows[] = {
        {170001, "derrInternalDriverError"},
        {170002, "derrUnknown"},
        {170003, "derrUnsuportedBitPerSample"},
        {170004, "derrUnsuportedClockRate"},
    };
    for (const auto& r : rows) EXPECT_EQ(Narrow(ResolveErrorDesc(r.status)), r.text) << r.status;

    // Codes next to the driver's are pjlib's to describe.
    EXPECT_EQ(Narrow(ResolveErrorDesc(170005)), PjText(170005));
    EXPECT_EQ(Narrow(ResolveErrorDesc(PJ_EINVAL)), PjText(PJ_EINVAL));
    // Equality with PjText alone would also hold if both gave a generic text; the constant's name
    // shows that a real description came out.
    EXPECT_THAT(Narrow(ResolveErrorDesc(PJ_EINVAL)), HasSubstr("(PJ_EINVAL)"));
}

TEST_F(PjFixture, PjsExecApiSuccessAndFailureLines)
{
    PjSharedTest::LogLines lines;

    // The fourth argument decides what a failure does: with false it comes back as the return
    // value, with true, as in the fatal test, the call does not return.
    EXPECT_TRUE(PjsExecApi(m_log, [] { return 0; }, L"pj_good", false));
    // The leading bar pins the match to the start of the message, right after the level, whatever
    // that level is.
    EXPECT_EQ(lines.Count("|PJ call 'pj_good' OK"), 1u);

    ApiErrorDetails details;
    EXPECT_FALSE(PjsExecApi(m_log, [] { return PJ_EINVAL; }, L"pj_bad", false, &details));
    const std::string expected = "PJ call 'pj_bad' failed: " + PjText(PJ_EINVAL);
    // Comparing the whole vector demands exactly one matching line, logged as a warning.
    EXPECT_EQ(lines.With(expected), std::vector<std::string>{"Warning|" + expected});
    // The record gets the raw status, but its text is the full log message with the call's name,
    // not just the error text.
    EXPECT_EQ(details.m_status, PJ_EINVAL);
    EXPECT_EQ(Narrow(details.m_text), expected);

    // Without a record the failure is only logged.
    EXPECT_FALSE(PjsExecApi(m_log, [] { return 170003; }, L"drv", false));
    EXPECT_EQ(lines.Count("Warning|PJ call 'drv' failed: derrUnsuportedBitPerSample"), 1u);
}

TEST_F(PjFixture, PjsExecApiFatalPaths)
{
    EXPECT_ESS_FATAL(PjsExecApi(m_log, [] { return PJ_EINVAL; }, L"pj_must", true),
                     "PJ call 'pj_must' failed: " + PjText(PJ_EINVAL));
    // An empty function has no status to report, so the assertion fires even with the fatal flag
    // off.
    EXPECT_ESS_ASSERT(PjsExecApi(m_log, boost::function<int()>(), L"none", false), "fn");
}

TEST(PjstrPool, StringsStayValidWhileThePoolLives)
{
    PjShared::PjstrPool pool;
    const pj_str_t a = pool.Make("12#");
    std::string temp("abc");
    const pj_str_t b = pool.Make(temp);
    // Overwriting temp with a longer text shows that b refers to the pool's copy and not to temp's
    // buffer.
    temp = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
    // A hundred more strings make the pool grow; a and b hold raw pointers, so earlier strings
    // must not move.
    for (int i = 0; i < 100; ++i) pool.Make(std::to_string(i));
    EXPECT_EQ(std::string(a.ptr, a.slen), "12#");
    EXPECT_EQ(std::string(b.ptr, b.slen), "abc");
    // pj_str semantics: the length ends at the first NUL.
    const pj_str_t c = pool.Make(std::string("ab\0cd", 5));
    EXPECT_EQ(c.slen, 2);
    EXPECT_ESS_ASSERT(pool.Make(""), "!s.empty()");
}

TEST(PjResult, StatusToTypedResult)
{
    EXPECT_TRUE(PjShared::ToResult(PJ_SUCCESS).Ok());
    const PjShared::PjResult r = PjShared::ToResult(PJ_EINVAL);
    ASSERT_TRUE(r.Failed());
    EXPECT_EQ(r.ErrValue().m_code, PJ_EINVAL);
    EXPECT_EQ(Narrow(r.ErrValue().m_text), PjText(PJ_EINVAL));
    // The pjmedia instance keeps where the error was made and the stack trace of that call.
    const std::string text = Narrow(r.Err()->Text());
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("UResult<class PjShared::PjError>: " + PjText(PJ_EINVAL) + " @ ", 0), 0u) << text;
    EXPECT_NE(text.find("src/PjShared/PjResult.cpp:"), std::string::npos) << text;
    EXPECT_NE(std::string(r.Err()->Location().function).find("ToResult"), std::string::npos);
    EXPECT_FALSE(r.Err()->StackTrace().empty());
    EXPECT_NE(text.find("\n*Stack trace*\n" + Narrow(r.Err()->StackTrace())), std::string::npos) << text;
    EXPECT_EQ(r.Err()->Context(), L"");
    // A code without text shows as its number.
    EXPECT_EQ(Narrow(PjShared::ResultErrorText(PjShared::PjError{1234, L""})), "1234");
}

namespace
{
    // One audio media with payload types 0 and 101. It is the last section and ends in CRLF, so a=
    // lines appended by a test belong to that media.
    const char* const c_sdp =
        "v=0\r\n"
        "o=- 1 1 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "c=IN IP4 127.0.0.1\r\n"
        "t=0 0\r\n"
        "m=audio 4000 RTP/AVP 0 101\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\n"
        "a=sendrecv\r\n";
}

TEST_F(PjFixture, ParsedSdpKeepsTextAndPrintsBack)
{
    PjShared::ParsedSdp sdp(m_endpt, c_sdp);
    // Text gives back the input byte for byte, while SdpToString prints from the parsed structure,
    // hence only single lines are compared below.
    EXPECT_EQ(sdp.Text(), c_sdp);
    ASSERT_EQ(sdp.Get()->media_count, 1u);
    const std::string printed = PjShared::SdpToString(*sdp.Get());
    EXPECT_THAT(printed, HasSubstr("m=audio 4000 RTP/AVP 0 101"));
    EXPECT_THAT(printed, HasSubstr("a=rtpmap:101 telephone-event/8000"));
}

// An SDP far over 4 KB prints whole; its log text is cut in the middle with a marker, and
// the keys stay masked.
TEST_F(PjFixture, SdpOfAnyLengthPrintsAndIsCutForTheLog)
{
    const std::string key = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEYSECRETKEY\r\n";
    // The key line stands before and after 20000 filler characters, so a cut in the middle falls
    // into the filler and both ends still show a crypto line to mask.
    const std::string sdp = std::string(c_sdp) + key + "a=x-note:" + std::string(20000, 'n') + "\r\n" + key;
    PjShared::ParsedSdp parsed(m_endpt, sdp);
    const std::string printed = PjShared::SdpToString(*parsed.Get());
    EXPECT_THAT(printed, HasSubstr(std::string(20000, 'n')));
    EXPECT_THAT(printed, HasSubstr("m=audio 4000 RTP/AVP 0 101"));

    const std::string shown = Narrow(PjShared::SdpForLog(printed));
    // The extra 64 bytes leave room for the cut marker.
    EXPECT_LE(shown.size(), PjShared::c_sdpLogBytes + 64);
    EXPECT_THAT(shown, HasSubstr("m=audio 4000 RTP/AVP 0 101"));
    EXPECT_THAT(shown, HasSubstr(" bytes->"));
    EXPECT_THAT(shown, HasSubstr("a=crypto:1 AES_CM_128_HMAC_SHA1_80"));
    EXPECT_THAT(shown, ::testing::Not(HasSubstr("SECRETKEY")));
    // The tail shows where the text ends.
    EXPECT_THAT(shown.substr(shown.size() - 200), HasSubstr("a=crypto:1 AES_CM_128_HMAC_SHA1_80"));

    const std::string shortSdp = c_sdp;
    EXPECT_EQ(shortSdp, Narrow(PjShared::SdpForLog(shortSdp)));
}

TEST_F(PjFixture, UnparsableSdpRaisesWithMaskedKeys)
{
    const std::string bad = "v=0\r\nthis is no sdp\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEYSECRETKEY\r\n";
    try
    {
        PjShared::ParsedSdp sdp(m_endpt, bad);
        // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL() << "no exception";
    }
    catch (const ESS::Exception& e)
    {
        const std::string text = Narrow(e.Message());
        EXPECT_THAT(text, HasSubstr("Can't parse SDP, error '"));
        EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRETKEY")));
        // The suite name proves that the message quotes the input; without it, the absent key
        // would prove nothing.
        EXPECT_THAT(text, HasSubstr("AES_CM_128_HMAC_SHA1_80"));
    }
}
