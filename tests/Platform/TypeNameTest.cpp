/*
 * Checks the two steps that turn a C++ type into readable text: RawTypeNameOf puts a keyword
 * before class and enum types, and PrettyTypeName strips such keywords and the spaces.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/TypeName.h"

namespace TypeNameProbe
{
    struct Plain {};
    enum class Kind { A };
}

TEST(TypeName, RawNamesCarryTheKeywordOfTheirKind)
{
    // Plain is declared as a struct, yet its raw name must start with "class"; a built-in type
    // gets no keyword.
    EXPECT_EQ(Platform::RawTypeNameOf<TypeNameProbe::Plain>(), "class TypeNameProbe::Plain");
    EXPECT_EQ(Platform::RawTypeNameOf<TypeNameProbe::Kind>(), "enum TypeNameProbe::Kind");
    EXPECT_EQ(Platform::RawTypeNameOf<unsigned int>(), "unsigned int");
    EXPECT_EQ(Platform::RawTypeNameOf<std::string>(), "class std::string");
}

TEST(TypeName, PrettyNames)
{
    // A keyword is dropped only as a whole word: "subclass X" loses its space but keeps "class".
    const std::map<std::string, std::string> cases = {
        {Platform::RawTypeNameOf<std::string>(), "std::string"},
        {Platform::RawTypeNameOf<std::wstring>(), "std::wstring"},
        {"class ESS::Assertion", "ESS::Assertion"},
        {"enum Win32::Kind", "Win32::Kind"},
        {"struct A * __ptr64", "A*"},
        {"class std::vector<int,class std::allocator<int> >", "std::vector<int,std::allocator<int>>"},
        {"unsigned int", "unsignedint"},
        {"subclass X", "subclassX"},
    };
    for (const auto& [raw, pretty] : cases) EXPECT_EQ(Platform::PrettyTypeName(raw), pretty) << raw;
}
