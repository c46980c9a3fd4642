// Message threads need the delayed initialisers run once per test program.

#include <gtest/gtest.h>

#include "Support/ProgramName.h"

namespace
{
    [[maybe_unused]] ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));
}
