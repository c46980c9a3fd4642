// Platform::Abort tells the exit handlers twice and ends the process with a failure status.
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/ExitHandlers.h"
#include "Utils/StringUtils.h"

namespace
{
    // Output goes to stderr because EXPECT_EXIT matches the child's stderr, so the notices land in
    // the same text as the abort's own message and their relative order can be checked.
    void Note(const Platform::ExitInformation& info)
    {
        // The pointer is only tested for null, so the output stays the same from run to run.
        std::fprintf(stderr, "[stage %d '%s' '%s' %s]", static_cast<int>(info.stage),
                     Utils::UnicodeToUtf8(info.description).c_str(), Utils::UnicodeToUtf8(info.location).c_str(),
                     info.sysInfo != nullptr ? "sys" : "nosys");
    }
}

// The pattern fixes the order: the stage 0 notice, then the "Aborted!" text with the time and
// description, then the stage 1 notice. The time is matched by its shape alone, as in 2024-Jan-05
// 10:20:30.
TEST(ExitHandlers, NotifiedAtStageZeroThenOne)
{
    // The statement runs in a child process, so neither the exit nor the registered handler
    // reaches the other tests. The handle h has to stay in scope until Abort, since releasing it
    // removes the handler.
    EXPECT_EXIT(
        {
            auto h = Platform::AddExitHandler([](Platform::ExitInformation i) { Note(i); });
            Platform::Abort(L"what happened", L"where", nullptr);
        },
        ::testing::ExitedWithCode(Platform::c_abnormalExitCode),
        ::testing::MatchesRegex("\\[stage 0 'what happened' 'where' nosys\\]\n\nAborted! "
                                "[0-9]{4}-[A-Z][a-z]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\nwhat happened\n"
                                "\\[stage 1 'what happened' 'where' nosys\\]"));
}

// An empty description is replaced by "<no description>" before the handlers see it, while an
// empty location is passed on as it is.
TEST(ExitHandlers, EmptyDescriptionAndSystemInformationPassedOn)
{
    EXPECT_EXIT(
        {
            auto h = Platform::AddExitHandler([](Platform::ExitInformation i) { Note(i); });
            Platform::SysExceptionInfoBase sys;
            Platform::Abort(L"", L"", &sys);
        },
        ::testing::ExitedWithCode(Platform::c_abnormalExitCode),
        ::testing::HasSubstr("[stage 0 '<no description>' '' sys]\n\nAborted! "));
    // With no handler registered the output simply ends with the substituted description, so no
    // stage notice follows it.
    EXPECT_EXIT(Platform::Abort(L"", L"", nullptr), ::testing::ExitedWithCode(Platform::c_abnormalExitCode),
                ::testing::EndsWith("\n<no description>\n"));
}

// An Abort from inside a handler must still end the process with the same status instead of
// looping through the handlers again.
TEST(ExitHandlers, HandlerThatAbortsAgainEndsAsRecursiveExit)
{
    for (int abortingStage : {0, 1})
    {
        // With 0, the nested call ends the process during the first round, so no stage 1 notice
        // may appear. With 1, the first round completes and the handler added first has already
        // printed its stage 1 notice when the second one aborts.
        EXPECT_EXIT(
            {
                auto first = Platform::AddExitHandler([](Platform::ExitInformation i) { Note(i); });
                auto second = Platform::AddExitHandler([abortingStage](Platform::ExitInformation i) {
                    if (i.stage == abortingStage) Platform::Abort(L"again", L"handler", nullptr);
                });
                Platform::Abort(L"first", L"", nullptr);
            },
            ::testing::ExitedWithCode(Platform::c_abnormalExitCode),
            ::testing::AllOf(::testing::HasSubstr("\nagain\n\nRecursive exit!\n"),
                             // the nested abort sends no notice of its own
                             ::testing::Not(::testing::HasSubstr("'again'")),
                             abortingStage == 0
                                 ? ::testing::Matcher<const std::string&>(::testing::Not(::testing::HasSubstr("[stage 1")))
                                 : ::testing::Matcher<const std::string&>(::testing::HasSubstr("[stage 1 'first'"))))
            << "aborting at stage " << abortingStage;
    }
}

// Resetting the handle is enough to unregister: the abort still ends with the usual status, but no
// notice is printed.
TEST(ExitHandlers, ReleasedHandlerIsNotCalled)
{
    EXPECT_EXIT(
        {
            auto h = Platform::AddExitHandler([](Platform::ExitInformation i) { Note(i); });
            h.reset();
            Platform::Abort(L"x", L"", nullptr);
        },
        ::testing::ExitedWithCode(Platform::c_abnormalExitCode), ::testing::Not(::testing::HasSubstr("[stage")));
}
