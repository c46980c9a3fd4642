#pragma once

// Checks for the fatal path: the process ends with the abnormal exit code and the
// standard error stream carries the assertion's expression text as the full text shows it.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Platform/Abort.h"

namespace TestSupport
{
    inline std::string AssertionBlock(const std::string& expression)
    {
        return "\n>>>\n" + expression + "\n<<<\nESS::Assertion in thread ";
    }
}

// The statement must fail the check whose expression text is `expression`.
#define EXPECT_ESS_ASSERT(statement, expression)                                                   \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(::Platform::c_abnormalExitCode),              \
                ::testing::HasSubstr(::TestSupport::AssertionBlock(expression)))

// The statement must end the process through the fatal path with `text` somewhere in stderr.
#define EXPECT_ESS_FATAL(statement, text)                                                          \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(::Platform::c_abnormalExitCode),              \
                ::testing::HasSubstr(text))
