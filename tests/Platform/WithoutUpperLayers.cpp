// The OS layer linked on its own: no errors module, no thread names. Its failures must still
// end the process with a report instead of returning or crashing, and linking it alone proves
// it needs nothing from the layers above.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Abort.h"
#include "Platform/Failure.h"
#include "Platform/Thread.h"

namespace
{
    class ThrowingThread : public Platform::Thread
    {
    public:
        ThrowingThread() : Platform::Thread("Thrower") {}
        ~ThrowingThread() override { Wait(); }

    private:
        void run() override { throw std::runtime_error("boom"); }
    };

    void CheckTwo(int value)
    {
        PLATFORM_ASSERT(value == 2);
    }
}

TEST(PlatformWithoutUpperLayers, FailuresEndTheProcessWithTheirReport)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* name;
        void (*run)();
        const char* report;
    };
    const Case cases[] = {
        {"failed check", [] { CheckTwo(3); }, "Assertion 'value == 2' failed at .*WithoutUpperLayers.cpp:[0-9]+ in .*CheckTwo"},
        {"exception out of a thread body",
         [] {
             ThrowingThread t;
             t.Start();
         },
         "Halt on unexpected exception at location Platform::Thread\nboom"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(Platform::c_abnormalExitCode), c.report);
    }
}
