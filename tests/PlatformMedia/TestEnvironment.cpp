// Message threads need the delayed initialisers run once per test program.

#include <gtest/gtest.h>

#include "Support/ProgramName.h"

namespace
{
    [[maybe_unused]] ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));
}

#if defined(__SANITIZE_THREAD__)
// libpulse recycles its packet buffers between its threads through lock-free lists of its own,
// which ThreadSanitizer cannot see in the uninstrumented library; only those leaf functions
// are excused.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:pa_packet_new_data\n"
           "race:pa_srbchannel_read\n"
           "race:pa_iochannel_read_with_ancil_data\n"
           "race:pa_mutex_lock\n";
}
#endif
