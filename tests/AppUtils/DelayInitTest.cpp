#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/DelayInit.h"

TEST(DelayInit, RunsByOrderNumberOnceAndEmptiesTheList)
{
    Utils::DelayInitHost host;
    std::vector<int> ran;
    host.Register([&] { ran.push_back(0); }, 0);
    host.Register([&] { ran.push_back(-10); }, -10);
    host.Register([&] { ran.push_back(-20); }, -20);
    host.Register([&] { ran.push_back(1); }, 0);
    host.DoInit();
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0], -20);
    EXPECT_EQ(ran[1], -10);
    // Same order number: either way round.
    EXPECT_TRUE((ran[2] == 0 && ran[3] == 1) || (ran[2] == 1 && ran[3] == 0));
    EXPECT_TRUE(host.InitDone());
}

// An initialiser that registers others (which, as statics of a library it loads, may
// happen) gets them run in the same start-up, however many there are.
TEST(DelayInit, InitialiserRegisteredDuringTheRunIsRun)
{
    Utils::DelayInitHost host;
    std::vector<int> ran;
    host.Register(
        [&] {
            ran.push_back(0);
            for (int i = 1; i <= 40; ++i) host.Register([&ran, i] { ran.push_back(i); }, -i);
        },
        0);
    host.DoInit();
    ASSERT_EQ(ran.size(), 41u);
    EXPECT_EQ(ran.front(), 0);
    EXPECT_EQ(ran[1], 40);   // the new ones by their own order numbers
    EXPECT_TRUE(host.InitDone());
}

TEST(DelayInit, WithoutRegistrationsOnlyMarksDone)
{
    Utils::DelayInitHost host;
    host.DoInit();
    EXPECT_TRUE(host.InitDone());
}

TEST(DelayInit, ThrowingInitialiserStopsTheRunAndLeavesItNotDone)
{
    Utils::DelayInitHost host;
    std::vector<int> ran;
    host.Register([&] { ran.push_back(1); }, -1);
    host.Register([]() { throw std::runtime_error("init failed"); }, 0);
    host.Register([&] { ran.push_back(2); }, 5);
    EXPECT_THROW(host.DoInit(), std::runtime_error);
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_FALSE(host.InitDone());
}

TEST(DelayInitDeathTest, EmptyFunctionAndSecondRunAreFatal)
{
    Utils::DelayInitHost host;
    EXPECT_ESS_ASSERT(host.Register(Utils::DelayInitHost::Fn(), 0), "f");
    host.DoInit();
    EXPECT_ESS_ASSERT(host.DoInit(), "!m_initDone");
}
