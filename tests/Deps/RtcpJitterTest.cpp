// pjmedia's RTCP jitter from a peer whose timestamps jump anywhere (a new source, a hostile
// sender): a jump is a new reference for the transit time, not seconds of jitter, and the
// transit difference never leaves an int's range.

#include <cstdint>

#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia.h>

namespace
{
    struct JumpCase
    {
        const char* name;
        std::uint32_t jump;   // added to the timestamps half way, in samples
    };

    TEST(RtcpJitter, TimestampJumpIsNoJitter)
    {
        ASSERT_EQ(PJ_SUCCESS, pj_init());
        const JumpCase cases[] = {
            {"none", 0},
            {"a minute ahead", 8000u * 60},
            {"near 2^31 ahead", 0x7FFFF000u},
            {"2^31", 0x80000000u},
            {"near 2^31 behind", 0x80001000u},
        };
        for (const JumpCase& c : cases)
        {
            pjmedia_rtcp_session rtcp;
            pjmedia_rtcp_init(&rtcp, const_cast<char*>("rtcp"), 8000, 160, 0x1234);
            std::uint32_t ts = 1000;
            for (unsigned seq = 1; seq <= 200; ++seq, ts += 160)
            {
                if (seq == 100) ts += c.jump;
                pjmedia_rtcp_rx_rtp2(&rtcp, seq, ts, 160, PJ_FALSE);
            }
            // Packets fed at once: each transit moves by a frame (20 ms), so the jitter is
            // that order, never a jump's seconds.
            EXPECT_LT(rtcp.stat.rx.jitter.max, 100000u) << c.name;
            EXPECT_LT(rtcp.jitter >> 4, 8000u) << c.name;
        }
        pj_shutdown();
    }
}
