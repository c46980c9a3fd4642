/*
 * Checks that option text such as "a = 1; b = 2" is parsed into a map. Parse flattens either the
 * resulting map or the message of the thrown exception into one string, so a single table can hold
 * successes and failures side by side. A second test covers an unordered map and the default
 * container.
 */
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/OptionsMap.h"
#include "Utils/StringUtils.h"

namespace
{
    // "k1->v1|k2->v2" in map order, or "ERR " and the message.
    std::string Parse(const std::string& text)
    {
        try
        {
            std::string res;
            // The ordered map makes the result independent of the input order: "b=2;a=1" gives
            // "a->1|b->2".
            for (const auto& [k, v] : Utils::ParseOptionsMapCont<std::map<std::string, std::string>>(text))
                res += (res.empty() ? "" : "|") + k + "->" + v;
            return res;
        }
        catch (const ESS::Exception& e)
        {
            return "ERR " + Utils::UnicodeToUtf8(e.Message());
        }
    }
}

TEST(OptionsMap, Table)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    // Only the first '=' of an entry splits it, so "c = x=y" keeps "x=y" as the value. Quotes do
    // not protect a semicolon, and keys differ by case.
    const std::vector<Case> cases = {
        {" a = 1 ; b=2;; ;c = x=y ", "a->1|b->2|c->x=y"},
        {"", ""},
        {";;; ; \t;", ""},
        {"   ", ""},
        {"debug", "ERR Can't find '=' in debug"},
        {"a = 1;  de bug  ;b=2", "ERR Can't find '=' in de bug"},
        {"A = 1; a = 2", "A->1|a->2"},
        {"a = 1; a = 2", "ERR Duplicate key 'a'"},
        {"a = 1; a=1", "ERR Duplicate key 'a'"},
        {"= 5", "->5"},
        {"k =", "k->"},
        {"k = ; = ", "->|k->"},
        {"=;=", "ERR Duplicate key ''"},
        {"\tR.App.* =\v2 \f;\r\nR = 3\n", "R->3|R.App.*->2"},
        {"a = \"x; y\"", "ERR Can't find '=' in y\""},
        {"b=2;a=1", "a->1|b->2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Parse(c.text), c.expected);
    }
}

TEST(OptionsMap, OtherMapTypes)
{
    auto m = Utils::ParseOptionsMapCont<std::unordered_map<std::string, std::string>>("a = 1; b = 2");
    EXPECT_EQ(m.size(), 2u);
    using Unordered = std::unordered_map<std::string, std::string>;
    // The alias is needed because the preprocessor would split the macro argument at the comma
    // between the template arguments.
    EXPECT_THROW(Utils::ParseOptionsMapCont<Unordered>("a=1;a=2"), ESS::Exception);
    auto d = Utils::ParseOptionsMapCont("x = 1");
    EXPECT_EQ(d.at("x"), "1");
}
