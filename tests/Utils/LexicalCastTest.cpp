/*
 * Checks casts between text and numbers from three sides: the values accepted, the wording of a
 * failure, and the way a failure travels to the caller. The value tables go through TryCast, which
 * turns BadLexicalCast into an empty optional, so an empty expected value means that the text must
 * be refused. The message tests call LexicalCastImpl directly and compare the whole text. The hook
 * tests register an ESS hook for the length of one test and check what it sees, and what happens
 * when it throws an exception of its own.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "ESS/Hooks.h"
#include "Utils/LexicalCastV2.h"

namespace
{
    const std::wstring c_reason = L"bad lexical cast: source type value could not be interpreted as target";

    // The message of the BadLexicalCast that `call` raises; fails the test when it raises none.
    std::wstring FailureMessage(const std::function<void()>& call)
    {
        try
        {
            call();
        }
        catch (const BadLexicalCast& e)
        {
            return e.Message();
        }
        // ADD_FAILURE is used because FAIL returns without a value and cannot stand in a function
        // that returns a string. The empty result then fails the caller's comparison as well.
        ADD_FAILURE() << "no BadLexicalCast";
        return {};
    }

    template <class Target, class Source>
    boost::optional<Target> TryCast(const Source& text)
    {
        try
        {
            // Passing boost::none means that there is no default, so a failure is thrown. A real
            // default here would make refused text look accepted.
            return LexicalCast<Target>(text, boost::none);
        }
        catch (const BadLexicalCast&)
        {
            return boost::none;
        }
    }

    template <class T>
    struct TextCase
    {
        std::string text;
        boost::optional<T> expected;  // empty: the text must fail
    };

    template <class T>
    void CheckTable(const std::vector<TextCase<T>>& cases)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE("text '" + c.text + "'");
            // Compared as optionals: equal when both are empty or both hold the same value. A
            // refused text and a text read as 0 therefore stay distinct.
            EXPECT_EQ(TryCast<T>(c.text), c.expected);
        }
    }

    class RecordingHook : public ESS::ExceptionHook
    {
    public:
        // The flag is set in the initialiser list, before the hook is registered, so the first
        // call already finds it ready.
        explicit RecordingHook(bool rethrow = false) : m_rethrow(rethrow) { ESS::RegisterHook(this); }

        void Hook(const ESS::BaseException* pE) override
        {
            seen.push_back(pE->Message());
            // The hook receives a pointer to the base class; the dynamic_cast shows that the
            // object behind it still has its full type.
            sawBadLexicalCast = dynamic_cast<const BadLexicalCast*>(pE) != nullptr;
            // Recording comes first, so the message is kept even when the hook throws.
            if (m_rethrow) throw ESS::HookRethrow();
        }

        std::vector<std::wstring> seen;
        bool sawBadLexicalCast = false;

    private:
        bool m_rethrow;
    };
}

TEST(LexicalCast, NumbersAndBoolToText)
{
    EXPECT_EQ(LexicalCast<std::string>(-42), "-42");
    // The magnitude 2147483648 does not fit an int, so a conversion that negates the value in its
    // own type would overflow.
    EXPECT_EQ(LexicalCast<std::string>(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(LexicalCast<std::string>(-2147483648L), "-2147483648");
    EXPECT_EQ(LexicalCast<std::string>(4294967295u), "4294967295");
    EXPECT_EQ(LexicalCast<std::string>(static_cast<unsigned short>(65535)), "65535");
    // An unsigned char is written as a character, so 65 gives "A", while an unsigned short is
    // written as a number.
    EXPECT_EQ(LexicalCast<std::string>(static_cast<unsigned char>(65)), "A");
    EXPECT_EQ(LexicalCast<std::string>(1.5), "1.5");
    // Doubles are written with 17 significant digits, enough to read the same double back.
    EXPECT_EQ(LexicalCast<std::string>(0.1), "0.10000000000000001");
    // Writing a bool gives digits, although reading one also accepts words.
    EXPECT_EQ(LexicalCast<std::string>(true), "1");
    EXPECT_EQ(LexicalCast<std::string>(false), "0");
    // Text to text is a plain copy: the blanks, which would make a number unreadable, stay.
    EXPECT_EQ(LexicalCast<std::string>(std::string(" as is ")), " as is ");

    EXPECT_EQ(LexicalCast<std::wstring>(-7), L"-7");
    EXPECT_EQ(LexicalCast<std::wstring>(4294967295u), L"4294967295");
    EXPECT_EQ(LexicalCast<std::wstring>(std::numeric_limits<std::uint64_t>::max()), L"18446744073709551615");
    EXPECT_EQ(LexicalCast<std::wstring>(0.1), L"0.10000000000000001");
}

TEST(LexicalCast, TextToUnsignedInt)
{
    // A minus sign is accepted and wraps, but the digits must fit the type on their own.
    // "-4294967295" gives 2^32 - 4294967295 = 1, while "-4294967296" is refused and does not wrap
    // to 0. Blanks, digit grouping and hexadecimal are refused.
    const std::vector<TextCase<unsigned int>> cases = {
        {"0", 0u}, {"007", 7u}, {"+7", 7u}, {"4294967295", 4294967295u},
        {"-1", 4294967295u},  // negated modulo 2^32
        {"-4294967295", 1u}, {"-0", 0u},
        {"4294967296", {}}, {"-4294967296", {}},
        {" 7", {}}, {"7 ", {}}, {"7\n", {}}, {"", {}}, {"-", {}}, {"+", {}}, {"+-1", {}},
        {"0x10", {}}, {"1.0", {}}, {"1,000", {}}, {"12x", {}},
    };
    CheckTable(cases);

    // The wide instance follows the same rules.
    for (const auto& c : cases)
    {
        SCOPED_TRACE("wide text '" + c.text + "'");
        EXPECT_EQ(TryCast<unsigned int>(Utils::AsciiToUnicode(c.text)), c.expected);
    }
}

TEST(LexicalCast, TextToSmallerIntegers)
{
    // The same wrapping at 16 bits: "-65535" gives 65536 - 65535 = 1.
    CheckTable<unsigned short>({
        {"65535", 65535}, {"-1", 65535}, {"-65535", 1}, {"+3", 3},
        {"65536", {}}, {"-65536", {}}, {" 1", {}},
    });
    // Signed types do not wrap; one step past either end is refused.
    CheckTable<short>({
        {"-32768", -32768}, {"32767", 32767}, {"+5", 5},
        {"32768", {}}, {"-32769", {}}, {"--5", {}}, {"5 ", {}},
    });
    CheckTable<int>({
        {"-2147483648", std::numeric_limits<int>::min()}, {"2147483647", 2147483647}, {"+12", 12},
        {"2147483648", {}}, {"-2147483649", {}}, {"1e3", {}}, {"", {}}, {"\t1", {}},
    });
}

TEST(LexicalCast, TextToLongKeepsTo32Bits)
{
    // The limits are those of a 32-bit integer even where long has 64 bits, so 2147483648 is
    // refused although such a long could hold it.
    CheckTable<long>({
        {"-2147483648", -2147483648L}, {"2147483647", 2147483647L}, {"-5", -5L},
        {"2147483648", {}}, {"-2147483649", {}}, {"4294967296", {}}, {"1 ", {}}, {"", {}},
    });
    EXPECT_EQ(TryCast<long>(std::wstring(L"2147483648")), boost::none);
}

TEST(LexicalCast, TextToDouble)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Digits may be missing on one side of the point, but not after an exponent mark. A number too
    // large for the type is refused and does not become infinity, which has to be spelled out as a
    // word.
    CheckTable<double>({
        {"1.5e3", 1500.0}, {".5", 0.5}, {"-0.25", -0.25}, {"+2", 2.0}, {"1.", 1.0},
        {"INFINITY", inf}, {"Inf", inf}, {"-infinity", -inf}, {"+inf", inf},
        {"1e", {}}, {"1e+", {}}, {"1E-", {}}, {"-", {}}, {"", {}},
        {" 1.5", {}}, {"1.5 ", {}}, {"1,5", {}}, {"1..2", {}}, {"1e5000", {}}, {"infin", {}}, {"nan(", {}},
    });

    // NaN does not equal itself, so these texts cannot go through the table's comparison and are
    // tested with isnan.
    for (const char* text : {"NaN(abc)", "nan(123)", "nan()", "NAN", "-nan"})
    {
        SCOPED_TRACE(text);
        auto v = TryCast<double>(std::string(text));
        // Stops the test before an empty optional is dereferenced.
        ASSERT_TRUE(v.has_value());
        EXPECT_TRUE(std::isnan(*v));
    }
}

TEST(LexicalCast, TextToFloat)
{
    // 3.4e39 would fit a double but lies above the largest float, about 3.4e38.
    CheckTable<float>({
        {"1.5", 1.5f}, {"-inf", -std::numeric_limits<float>::infinity()},
        {"3.4e39", {}}, {"1e", {}}, {" 1", {}},
    });
}

TEST(LexicalCast, TextToBoolUsesOwnWordLists)
{
    // A word has to match one of the listed spellings as a whole; case is not folded, so "tRUE" is
    // refused.
    CheckTable<bool>({
        {"1", true}, {"T", true}, {"TRUE", true}, {"t", true}, {"true", true}, {"True", true},
        {"0", false}, {"F", false}, {"FALSE", false}, {"f", false}, {"false", false}, {"False", false},
        {"tRUE", {}}, {"yes", {}}, {" true", {}}, {"true ", {}}, {"", {}}, {"2", {}}, {"on", {}},
    });
    // A literal reads by the same lists, not by boost's "0"/"1" rule.
    EXPECT_TRUE(LexicalCast<bool>("True"));
}

TEST(LexicalCast, FailureMessageNamesTypesValueAndReason)
{
    struct Case
    {
        const char* name;
        std::function<void()> call;
        std::wstring expected;
    };
    // Each row holds the call itself, so that the cast runs inside FailureMessage. The type names
    // are fixed words in the message: a narrow string is 'class std::string' on every row that
    // casts one.
    const std::vector<Case> cases = {
        {"12x as unsigned int", [] { LexicalCastImpl<unsigned int>(std::string("12x")); },
         L"Can't cast 'class std::string' -> 'unsigned int', value '12x': " + c_reason},
        {"bool", [] { LexicalCastImpl<bool>(std::string(" true")); },
         L"Can't cast 'class std::string' -> 'bool', value ' true': " + c_reason},
        {"empty bool", [] { LexicalCastImpl<bool>(std::string()); },
         L"Can't cast 'class std::string' -> 'bool', value '': " + c_reason},
        {"wide source as is", [] { LexicalCastImpl<unsigned int>(std::wstring(L"\u0416\U0001F600")); },
         L"Can't cast 'class std::wstring' -> 'unsigned int', value '\u0416\U0001F600': " + c_reason},
        // Narrow bytes are widened one by one, not decoded.
        {"narrow bytes widened", [] { LexicalCastImpl<int>(std::string("\xD0\x96")); },
         L"Can't cast 'class std::string' -> 'int', value '\u00D0\u0096': " + c_reason},
        // A number as a wide stream writes it: six significant digits.
        {"double value", [] { LexicalCastImpl<short>(123456.789); },
         L"Can't cast 'double' -> 'short', value '123457': " + c_reason},
        {"long range", [] { LexicalCastImpl<long>(std::string("2147483648")); },
         L"Can't cast 'class std::string' -> 'long', value '2147483648': " + c_reason},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FailureMessage(c.call), c.expected);
    }
}

TEST(LexicalCast, ErrorTextPattern)
{
    // The arguments come in the order reason, value, source, target, while the text puts the types
    // first. Four distinct strings show up a swap.
    EXPECT_EQ(LexicalCastErrorText(L"why", L"v", L"S", L"T"), L"Can't cast 'S' -> 'T', value 'v': why");
}

TEST(LexicalCast, FailureIsRaisedFromTheHeaderInstance)
{
    try
    {
        LexicalCastImpl<unsigned int>(std::string("12x"));
        FAIL() << "no BadLexicalCast";
    }
    catch (const BadLexicalCast& e)
    {
        // A null pointer would be no use to the checks that follow, so the test stops here if the
        // location is absent.
        ASSERT_NE(e.Location().file, nullptr);
        EXPECT_STREQ(e.Location().file, "src/Utils/LexicalCastV2.h");
        ASSERT_NE(e.Location().function, nullptr);
        // The function name may carry its template arguments or signature, so only a part of it is
        // looked for.
        EXPECT_NE(std::string(e.Location().function).find("LexicalCastImpl"), std::string::npos);
        // The exact line is left open, so editing the header does not break the test.
        EXPECT_GT(e.Location().line, 0);
        EXPECT_EQ(e.ExtraInfo(), nullptr);
    }
}

TEST(LexicalCast, DefaultReplacesOnlyTheFailure)
{
    EXPECT_EQ(LexicalCast<int>(std::string("abc"), 5), 5);
    EXPECT_EQ(LexicalCast<int>(std::string("42"), 5), 42);
    // "yes" is in neither word list, so the true seen here is the default and not a reading of the
    // text.
    EXPECT_EQ(LexicalCast<bool>(std::string("yes"), true), true);
    // An explicit boost::none behaves like a missing default: both throw.
    EXPECT_THROW(LexicalCast<int>(std::string("abc"), boost::none), BadLexicalCast);
    EXPECT_THROW(LexicalCast<int>(std::string("abc")), BadLexicalCast);
}

TEST(LexicalCast, HooksSeeTheFailureBeforeItIsThrown)
{
    RecordingHook hook;
    EXPECT_EQ(LexicalCast<unsigned int>(std::string("7")), 7u);
    // A successful cast must not reach the hooks.
    EXPECT_TRUE(hook.seen.empty());

    EXPECT_THROW(LexicalCast<unsigned int>(std::string("12x")), BadLexicalCast);
    ASSERT_EQ(hook.seen.size(), 1u);
    EXPECT_TRUE(hook.sawBadLexicalCast);
    EXPECT_EQ(hook.seen[0], L"Can't cast 'class std::string' -> 'unsigned int', value '12x': " + c_reason);
}

TEST(LexicalCast, DefaultDoesNotSwallowOtherExceptions)
{
    // The hook replaces the failure with another exception: the default must not hide it.
    RecordingHook hook(true);
    // A default of 5 is given, so a cast that caught everything would return 5 here instead of
    // throwing.
    EXPECT_THROW(LexicalCast<int>(std::string("abc"), 5), ESS::HookRethrow);
}

TEST(LexicalCast, ParseBool)
{
    EXPECT_EQ(Utils::ParseBool("False"), false);
    EXPECT_EQ(Utils::ParseBool("T"), true);
    EXPECT_EQ(Utils::ParseBool("FALSE "), boost::none);
    // The explicit length keeps the NUL inside the string. Its text is "1" plus one more byte, so
    // a comparison that stopped at the NUL would wrongly take it as true.
    EXPECT_EQ(Utils::ParseBool(std::string("1\0", 2)), boost::none);
}
