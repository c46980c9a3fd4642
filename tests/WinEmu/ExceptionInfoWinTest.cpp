// Exception records turned into descriptions, and thrown objects found inside them.
#include <signal.h>
#include <ucontext.h>

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ESS/Assert.h"
#include "WinEmu/ExceptionInfoWin.h"

using ::testing::HasSubstr;

namespace
{
    // The address is a plain number that is only printed, so it need not point to anything. params
    // must fit the record's fixed array, as the copy does not check.
    Win::EXCEPTION_RECORD Record(std::uint32_t code, std::uintptr_t address, std::vector<std::uintptr_t> params = {})
    {
        Win::EXCEPTION_RECORD r;
        r.ExceptionCode = code;
        r.ExceptionAddress = reinterpret_cast<void*>(address);
        r.NumberParameters = static_cast<std::uint32_t>(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) r.ExceptionInformation[i] = params[i];
        return r;
    }

    // The record is taken by value, which gives a local object whose address stays valid for the
    // whole call.
    std::wstring Describe(Win::EXCEPTION_RECORD r)
    {
        Win::EXCEPTION_POINTERS ep;
        ep.ExceptionRecord = &r;
        return Win::GetExceptionInfo(&ep).description;
    }

    // A std::exception that is not the first base of the thrown object.
    struct First
    {
        // The virtual destructor and the padding give First a size of its own, so the
        // std::exception part of Thrown cannot share the object's address.
        virtual ~First() = default;
        long pad[4] = {};
    };
    // The order of the bases matters: with First in front, a cast that forgets to adjust the
    // pointer would read First's memory as a std::exception.
    struct Thrown : First, std::runtime_error
    {
        Thrown() : std::runtime_error("second base") {}
    };

    // Throws through the callable and returns the description of what was caught. castWhat and
    // names are optional outputs, skipped when null.
    template <class F>
    Utils::ExceptionInfo InfoOfThrow(F thrower, std::string* castWhat = nullptr, std::vector<std::string>* names = nullptr)
    {
        try
        {
            thrower();
        }
        catch (...)
        {
            // Built without arguments, the record takes its exception from the handler that is
            // running, so it has to be created inside the catch block. Everything read from it is
            // copied out before the block ends.
            Win::CxxExceptionRecord record;
            EXPECT_TRUE(record.Valid());
            if (castWhat != nullptr)
                if (auto* e = WinExcept::ExceptionCast<std::exception>(record.Pointers())) *castWhat = e->what();
            if (names != nullptr) *names = WinExcept::GetThrownTypeNames(record.Pointers());
            return Win::GetExceptionInfo(record.Pointers());
        }
        // Reached only if thrower did not throw; the empty result then fails the caller's checks.
        return {};
    }
}

TEST(ExceptionInfo, DescriptionsOfRecords)
{
    struct Case
    {
        Win::EXCEPTION_RECORD record;
        std::wstring description;
    };
    // For an access violation the first parameter names the kind of access (0 read, 1 write, 8
    // DEP, others undefined) and the second the address touched. With only one parameter the
    // suffix is left out altogether. A code without a known name prints as its number alone.
    const Case cases[] = {
        {Record(0x80000003u, 0x401000),
         L"Windows Exception EXCEPTION_BREAKPOINT (0x80000003) at 0x0000000000401000"},
        {Record(0xC0000005u, 0x40ABCD, {1, 0x10}),
         L"Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at 0x000000000040ABCD; write 0x0000000000000010"},
        {Record(0xC0000005u, 0x40ABCD, {0, 0xdeadbeef}),
         L"Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at 0x000000000040ABCD; read 0x00000000deadbeef"},
        {Record(0xC0000005u, 0x40ABCD, {8, 0x20}),
         L"Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at 0x000000000040ABCD; DEP 0x0000000000000020"},
        {Record(0xC0000005u, 0x40ABCD, {2, 0x20}),
         L"Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at 0x000000000040ABCD; undefined 0x0000000000000020"},
        {Record(0xC0000005u, 0x40ABCD, {1}),
         L"Windows Exception EXCEPTION_ACCESS_VIOLATION (0xc0000005) at 0x000000000040ABCD"},
        {Record(0xE0434352u, 0x10), L"Windows Exception 0xe0434352 at 0x0000000000000010"},
        {Record(0xC0150010u, 0x10),
         L"Windows Exception STATUS_SXS_INVALID_DEACTIVATION (0xc0150010) at 0x0000000000000010"},
    };
    for (const Case& c : cases) EXPECT_EQ(Describe(c.record), c.description);
    EXPECT_EQ(WinExcept::ToHexText(0xC0000005u), L"0xc0000005");
}

TEST(ExceptionInfo, SignalsMapToExceptionCodes)
{
    EXPECT_EQ(Win::SignalExceptionCode(SIGSEGV, SEGV_MAPERR, 0x10, 0x7fff0000), 0xC0000005u);
    // Same signal and same code as the line above; only the distance to the last argument differs.
    // 0x7ffefff8 lies 8 bytes below 0x7fff0000 and counts as stack overflow, while 0x10 is far
    // away and stays an access violation.
    EXPECT_EQ(Win::SignalExceptionCode(SIGSEGV, SEGV_MAPERR, 0x7ffefff8, 0x7fff0000), 0xC00000FDu);
    // All arithmetic faults arrive as SIGFPE, so the signal's code has to tell integer from
    // floating-point division.
    EXPECT_EQ(Win::SignalExceptionCode(SIGFPE, FPE_INTDIV), 0xC0000094u);
    EXPECT_EQ(Win::SignalExceptionCode(SIGFPE, FPE_FLTDIV), 0xC000008Eu);
    EXPECT_EQ(Win::SignalExceptionCode(SIGILL, ILL_ILLOPC), 0xC000001Du);
    EXPECT_EQ(Win::SignalExceptionCode(SIGBUS, BUS_ADRALN), 0x80000002u);
    EXPECT_STREQ(Win::ExceptionCodeName(0xC0000094u), "EXCEPTION_INT_DIVIDE_BY_ZERO");
    // An unknown code gives null, not an empty string, so callers must test the result before they
    // print it.
    EXPECT_EQ(Win::ExceptionCodeName(0x12345678u), nullptr);
}

TEST(ExceptionInfo, ContextGivesTraceFromTheFault)
{
    Win::EXCEPTION_RECORD r = Record(0x80000003u, 0x401000);
    Win::EXCEPTION_POINTERS ep;
    ep.ExceptionRecord = &r;
    EXPECT_EQ(Win::GetExceptionInfo(&ep).stackTrace, "");   // no context, no trace
    ucontext_t uc;
    // Captures the registers here in TestBody, so the trace must begin in this function.
    ASSERT_EQ(getcontext(&uc), 0);
    ep.ContextRecord = &uc;
    const Utils::ExceptionInfo info = Win::GetExceptionInfo(&ep);
    EXPECT_THAT(info.stackTrace, HasSubstr("ExceptionInfo_ContextGivesTraceFromTheFault_Test::TestBody()"));
    // The walk starts from the saved context and not from the current stack, so the function that
    // builds the description must not appear.
    EXPECT_THAT(info.stackTrace, ::testing::Not(HasSubstr("GetExceptionInfo")));
    // A breakpoint carries no thrown object, so the type name and the info stay empty.
    EXPECT_EQ(info.typeName, "");
    EXPECT_EQ(info.info, L"");
}

TEST(ExceptionInfo, ThrownObjects)
{
    std::string castWhat;
    std::vector<std::string> names;
    Utils::ExceptionInfo info = InfoOfThrow([] { throw Thrown(); }, &castWhat, &names);
    EXPECT_THAT(info.description, HasSubstr(L"Windows Exception EXCEPTION_MS_CPP (0xe06d7363) at "));
    EXPECT_THAT(info.typeName, HasSubstr("Thrown"));
    EXPECT_EQ(info.info, L"second base");
    EXPECT_EQ(castWhat, "second base");   // what() of the base at its adjusted address
    // Stops the test here if the list is shorter, as the lines below index it without a check.
    ASSERT_GE(names.size(), 4u);
    // The thrown type comes first, then its bases in declaration order, each followed by its own
    // bases: std::runtime_error brings std::exception behind it.
    EXPECT_THAT(names[0], HasSubstr("Thrown"));
    EXPECT_THAT(names[1], HasSubstr("First"));
    EXPECT_EQ(names[2], "class std::runtime_error");
    EXPECT_EQ(names[3], "class std::exception");

    // The ESS rule wins over the std::exception rule: the full text is the info.
    info = InfoOfThrow([] { ESS_THROW_MSG(ESS::Exception, L"boom"); });
    EXPECT_EQ(info.typeName, "class ESS::Exception");
    EXPECT_THAT(info.info, HasSubstr(L"Exception \n>>>\nboom\n<<<\nESS::Exception in thread "));

    info = InfoOfThrow([] { throw 42; });
    // An int has a type name but no message to extract, so only the name is filled in.
    EXPECT_EQ(info.typeName, "int");
    EXPECT_EQ(info.info, L"");

    int* none = nullptr;
    // An int has just been thrown and handled, so a cast that relied on leftover state instead of
    // the record passed to it would find one below.
    InfoOfThrow([] { throw 1; }, nullptr, nullptr);
    Win::EXCEPTION_RECORD av = Record(0xC0000005u, 0x10);
    Win::EXCEPTION_POINTERS ep;
    ep.ExceptionRecord = &av;
    // The record's code is that of an access violation, so its parameters must not be taken for a
    // pointer to an object.
    EXPECT_EQ(WinExcept::ExceptionCast<int>(&ep), none);   // not a thrown object
    EXPECT_EQ(WinExcept::GetThrownTypeName(&ep), "");
}
