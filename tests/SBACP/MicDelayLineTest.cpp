// The microphone delay line when the transmit side runs ahead of the receive side: a full ring
// drops its oldest frame, counts and reports the overrun once per run, and reads stay in order.

#include <gtest/gtest.h>

#include "SBACP/Sbacp.h"
#include "SBACP/SbacpEngine.h"
#include "SbacpTestUtil.h"

using namespace SBACP;
using namespace SbacpTest;

TEST(MicDelayLineTest, OverrunDropsTheOldestFrameAndIsReported)
{
    C_SBACP s;
    Captured log;
    log.Attach(s);
    s.ExecuteCommand("test 1");   // transmit output = the queued microphone frame, unprocessed
    log.Take();
    Frame rx = MakeFrame(), rout = MakeFrame(), out = MakeFrame();
    int next = 0;   // frame k carries the value k
    auto tx = [&] {
        Frame mic = MakeFrame(float(next++));
        float* mics[1] = {mic.data()};
        s.ProcessTxFrame(mics, out.data());
    };

    // Transmit before receive: 40 frames into a ring of 32.
    for (int i = 1; i <= 40; ++i)
    {
        tx();
        ASSERT_EQ(s.GetMicDelayLineDepth(), std::min(i, 32)) << i;
    }
    EXPECT_EQ(s.Engine().micOverruns, 8);
    const std::string first = log.Take();
    EXPECT_EQ(first, "WARNING: Mic delay line overrun: oldest frame dropped (overruns 1)\n");

    // Receive starts: one more frame is dropped, then the oldest frame still held comes out
    // and the rest follow in order.
    for (int expect = 9; expect < 60; ++expect)
    {
        s.ProcessRxFrame(rx.data(), rout.data());
        tx();
        ASSERT_EQ(out[0], float(expect));
        ASSERT_EQ(s.GetMicDelayLineDepth(), 31);
    }
    EXPECT_EQ(s.Engine().micOverruns, 9);
    EXPECT_TRUE(log.Take().empty());

    // The receive side stalls again: a second run, reported once more.
    for (int i = 0; i < 5; ++i) tx();
    EXPECT_EQ(s.Engine().micOverruns, 13);
    EXPECT_EQ(log.Take(), "WARNING: Mic delay line overrun: oldest frame dropped (overruns 10)\n");
    EXPECT_EQ(s.GetMicDelayLineDepth(), 32);
}
