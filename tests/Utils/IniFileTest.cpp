/*
 * Checks the INI parser, its section and item classes and the Qt wrapper, mainly through tables of
 * input lines and expected text. Parse runs the lines through a fresh file and turns the result
 * into one string, either the dump of sections and items or the parse error, so that a table row
 * needs a single comparison. Further tests cover lookups, adding by hand, value conversions and
 * their error texts. The Qt part checks that text is encoded to 8-bit data before parsing, and the
 * death tests at the end check the asserted preconditions.
 */
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Support/TempDir.h"
#include "Utils/IStoragable.h"
#include "Utils/IniFile.h"
#include "Utils/StringUtils.h"

namespace
{
    using Options = Utils::IniFile::ParseOptions;

    // The whole file as text: "[section] name=value@line ..." for each section in order.
    std::string Dump(const Utils::IniFile& file)
    {
        // Sections without items still show their name, so "[A] a=1@1 [B]" means that B is empty.
        // The line after the @ is the one stored in the item, counted from 0.
        std::string res;
        for (unsigned int s = 0; s < file.SectionCount(); ++s)
        {
            const Utils::IniFileSection& section = file[s];
            if (!res.empty()) res += " ";
            res += "[" + section.Name() + "]";
            for (unsigned int i = 0; i < section.Count(); ++i)
                res += " " + section[i].Name() + "=" + section[i].Value() + "@" + std::to_string(section[i].Line());
        }
        return res;
    }

    // Messages are wide text, and UTF-8 lets the tables state the expected Cyrillic output as
    // plain bytes.
    std::string Message(const ESS::BaseException& e)
    {
        return Utils::UnicodeToUtf8(e.Message());
    }

    // The dump, or "ERR " and the message of the parse error.
    std::string Parse(const std::vector<std::string>& lines, const Options& options)
    {
        // A new file for each call keeps sections of one row from causing duplicate errors in the
        // next.
        Utils::IniFile file;
        try
        {
            // Only the parse error is turned into text. An exception of another type leaves this
            // function and fails the test.
            file.Parse(lines, options);
        }
        catch (const Utils::IniFileParseError& e)
        {
            return "ERR " + Message(e);
        }
        return Dump(file);
    }

    // The expected text is either a dump or begins with "ERR ", so good and bad input can share a
    // table.
    struct Case
    {
        const char* what;
        std::vector<std::string> lines;
        std::string expected;
    };

    void RunCases(const std::vector<Case>& cases, const Options& options)
    {
        for (const Case& c : cases)
        {
            // The description is added to the failure output, since the comparison line is the
            // same for the whole table.
            SCOPED_TRACE(c.what);
            EXPECT_EQ(Parse(c.lines, options), c.expected);
        }
    }
}

// The two presets differ in whether section headers are accepted. Neither permits duplicates,
// which the tables below rely on for their error rows.
TEST(IniFile, OptionsOfConfigAndBrand)
{
    Options config = Options::Config();
    EXPECT_EQ(config.lineComment, "//");
    EXPECT_EQ(config.blockCommentBegin, "/*");
    EXPECT_EQ(config.blockCommentEnd, "*/");
    EXPECT_EQ(config.quote, '"');
    EXPECT_FALSE(config.sectionsAllowed);
    EXPECT_FALSE(config.duplicateSectionsAllowed);
    EXPECT_FALSE(config.duplicateItemsAllowed);
    Options brand = Options::Brand();
    EXPECT_TRUE(brand.sectionsAllowed);
    EXPECT_FALSE(brand.duplicateSectionsAllowed);
    EXPECT_FALSE(brand.duplicateItemsAllowed);
}

// Without headers the items go to a section named "default", which exists even when the input has
// no items. A line starting with a bracket is taken as a header and refused before its syntax is
// looked at, so "[Brands" gives the same error as "[Brands]".
TEST(IniFile, ConfigOptionsTable)
{
    const std::vector<Case> cases = {
        {"empty input", {}, "[default]"},
        {"blank lines only", {"", "   ", "\t\r"}, "[default]"},
        {"comments only", {"// c", "/* x */", "  /* a", "b */"}, "[default]"},
        {"plain item", {"key = value"}, "[default] key=value@0"},
        {"line comment", {"key = value // note"}, "[default] key=value@0"},
        {"line comment without blank", {"key=value//note"}, "[default] key=value@0"},
        {"// inside quotes is kept", {"url = \"http://host//x\""}, "[default] url=http://host//x@0"},
        {"quoted // then a comment", {"u = \"a//b\" // note"}, "[default] u=a//b@0"},
        {"/* inside quotes is kept", {"v = \"a /* b */ c\""}, "[default] v=a /* b */ c@0"},
        {"blanks, tabs and CR trimmed", {"  a\t=\t1 \r"}, "[default] a=1@0"},
        {"lines are counted from 0", {"", "// c", "a = 1"}, "[default] a=1@2"},
        {"block over lines", {"a = 1 /* x", "b = 2", "*/ c = 3"}, "[default] a=1@0 c=3@2"},
        {"block inside a line", {"a /* x */ = /* y */ 1"}, "[default] a=1@0"},
        {"nested block, one line", {"/* outer /* inner */ still comment */ d = 4"}, "[default] d=4@0"},
        {"nested block over lines", {"/* a /*", "b = 1 */", "c = 2 */ d = 3"}, "[default] d=3@2"},
        {"open block at the end of the input is kept as comment", {"a = 1", "/* never closed", "b = 2"},
         "[default] a=1@0"},
        {"open nested block at the end", {"a = 1", "/* /* */", "b = 2"}, "[default] a=1@0"},
        {"end marker at the very end of a line", {"/* x */", "a = 1"}, "[default] a=1@1"},
        {"quotes hide an end marker inside a block", {"/* \"*/ still\" */ a = 1"}, "[default] a=1@0"},
        {"line comment inside a block hides its end marker", {"/* x // */", "a = 1", "*/ b = 2"},
         "[default] b=2@2"},
        {"end marker outside a block", {"x */"}, "ERR Can't close global comment at 0; data: x */"},
        {"end marker error keeps the raw line", {"a = 1", "  b = 2 */  "},
         "ERR Can't close global comment at 1; data:   b = 2 */  "},
        {"second end marker", {"/* a */ */"}, "ERR Can't close global comment at 0; data: /* a */ */"},
        {"sections not allowed", {"a = 1", "[Brands]"}, "ERR Sections not allowed at 1; data: [Brands]"},
        {"bad header is still a section", {"[Brands"}, "ERR Sections not allowed at 0; data: [Brands"},
        {"section after comment strip", {"/* c */ [x]"}, "ERR Sections not allowed at 0; data: /* c */ [x]"},
        {"bracket inside an item is no header", {"a = [1]"}, "[default] a=[1]@0"},
        {"duplicate item", {"k = 1", "k = 2"}, "ERR Duplicate item k"},
        {"names differ in letter case", {"k = 1", "K = 2"}, "[default] k=1@0 K=2@1"},
        {"line without =", {"flag"}, "[default] flag=@0"},
        {"empty name", {"= 5"}, "[default] =5@0"},
        {"any character in a name", {"a b.c[1] = x"}, "[default] a b.c[1]=x@0"},
        {"split at the first =", {"a = b = c"}, "[default] a=b = c@0"},
        {"two quotes become empty", {"v = \"\""}, "[default] v=@0"},
        {"only a leading quote stays", {"v = \"abc"}, "[default] v=\"abc@0"},
        {"a lone quote stays", {"v = \""}, "[default] v=\"@0"},
        {"inner quotes stay", {"v = \"a\"b\""}, "[default] v=a\"b@0"},
        {"only one pair of quotes is removed", {"v = \"\"x\"\""}, "[default] v=\"x\"@0"},
        {"empty value", {"v ="}, "[default] v=@0"},
        {"8-bit bytes pass", {"n = \xCF\xF0\xE8"}, "[default] n=\xCF\xF0\xE8@0"},
    };
    RunCases(cases, Options::Config());
}

// With headers allowed, "default" is created only when items come before the first header. So "x =
// 1" followed by "[default]" is a duplicate, while "[default]" as the first line is not.
TEST(IniFile, BrandOptionsTable)
{
    // A header is checked in steps: the closing bracket must end the line once comments are
    // stripped, then the name is checked, then its uniqueness. The name is not trimmed, and "[
    // Brands ]" fails because of the leading blank, although blanks inside a name are accepted. An
    // empty name passes.
    const std::vector<Case> cases = {
        {"sections", {"[Brands]", "a = 1", "[Other]", "b = 2"}, "[Brands] a=1@1 [Other] b=2@3"},
        {"items before the first header", {"x = 1", "[S]", "y = 2"}, "[default] x=1@0 [S] y=2@2"},
        {"header default after items", {"x = 1", "[default]"}, "ERR Duplicate section, name default"},
        {"header default first", {"[default]", "x = 1"}, "[default] x=1@1"},
        {"empty section", {"[A]"}, "[A]"},
        {"empty name", {"[]", "a = 1"}, "[] a=1@1"},
        {"missing closing bracket", {"[Brands"}, "ERR Bad section syntax at 0; data: [Brands"},
        {"lone bracket", {"["}, "ERR Bad section syntax at 0; data: ["},
        {"text after the bracket", {"[A]x"}, "ERR Bad section syntax at 0; data: [A]x"},
        {"comment after the header", {"[A] // c", "[B] /* c */"}, "[A] [B]"},
        {"untrimmed name", {"[ Brands ]"}, "ERR Bad identificator  Brands "},
        {"digit first", {"[1st]"}, "ERR Bad identificator 1st"},
        {"dot in name", {"[a.b]"}, "ERR Bad identificator a.b"},
        // Messages read the 8-bit data as Windows-1251: 0xC4 is the Cyrillic capital De.
        {"non-ASCII letter", {"[\xC4]"}, "ERR Bad identificator \xD0\x94"},
        {"Windows-1251 raw data", {"[\xC4", "x"}, "ERR Bad section syntax at 0; data: [\xD0\x94"},
        {"letters, digits, _ - and blanks", {"[Ab1_c-d e]"}, "[Ab1_c-d e]"},
        {"duplicate section", {"[A]", "[A]"}, "ERR Duplicate section, name A"},
        {"sections differ in letter case", {"[A]", "[a]"}, "[A] [a]"},
        {"same item in two sections", {"[A]", "k = 1", "[B]", "k = 2"}, "[A] k=1@1 [B] k=2@3"},
        {"duplicate item in one section", {"[A]", "k = 1", "k = 2"}, "ERR Duplicate item k"},
        {"header inside a block comment", {"/* [A] */", "[B]"}, "[B]"},
        {"open block hides the rest", {"[A]", "a = 1 /*", "[B]", "b = 2"}, "[A] a=1@1"},
        {"quoted bracket value", {"[A]", "v = \"[x]\""}, "[A] v=[x]@1"},
        {"end marker error", {"[A]", "*/"}, "ERR Can't close global comment at 1; data: */"},
    };
    RunCases(cases, Options::Brand());
}

TEST(IniFile, DuplicatesAllowedByOptions)
{
    Options o = Options::Brand();
    o.duplicateItemsAllowed = true;
    o.duplicateSectionsAllowed = true;
    // A repeated header opens a second section of the same name instead of continuing the first,
    // so k = 3 is listed under its own [A].
    EXPECT_EQ(Parse({"[A]", "k = 1", "k = 2", "[A]", "k = 3"}, o), "[A] k=1@1 k=2@2 [A] k=3@4");

    Utils::IniFile file;
    file.Parse(std::vector<std::string>{"[A]", "k = 1", "[A]", "k = 2"}, o);
    // Lookups take the first match.
    ASSERT_NE(file.FindSection("A"), nullptr);
    // The first section A holds k = 1 and the second k = 2, so the value 1 shows which of them the
    // lookup chose.
    EXPECT_EQ(file.FindSection("A")->FindItem("k")->Value(), "1");
}

// The markers and the quote come from the options and are not fixed in the parser. Once # starts a
// comment, // is ordinary text and stays in the value of c, and the new quote protects the # in b
// just as the double quote does by default.
TEST(IniFile, OtherMarkersAndQuote)
{
    Options o = Options::Config();
    o.lineComment = "#";
    o.blockCommentBegin = "{{";
    o.blockCommentEnd = "}}";
    o.quote = '\'';
    EXPECT_EQ(Parse({"a = 1 # c", "{{ x {{ y }} }} b = 'q#z'", "c = // no comment"}, o),
              "[default] a=1@0 b=q#z@1 c=// no comment@2");
}

// Parsing adds to the file as it goes and does not roll back. The third line fails as a name
// starting with a digit, and by then section A and its item are in place, so a caller that catches
// the error holds a partly filled file.
TEST(IniFile, ErrorKeepsWhatWasAddedBefore)
{
    Utils::IniFile file;
    EXPECT_THROW(file.Parse(std::vector<std::string>{"[A]", "a = 1", "[1]"}, Options::Brand()),
                 Utils::IniFileParseError);
    EXPECT_EQ(Dump(file), "[A] a=1@1");
}

TEST(IniFile, ErrorClassesAndTexts)
{
    Utils::IniFile file;
    file.Parse(std::vector<std::string>{"[A]", "a = 1"}, Options::Brand());

    try
    {
        // GetSection and GetItem throw when the name is missing, whereas the Find methods checked
        // below return null. Each class throws its own exception type.
        file.GetSection("B");
        FAIL();
    }
    catch (const Utils::IniFile::SectionNotFound& e)
    {
        EXPECT_EQ(Message(e), "Section not found, name B");
    }
    try
    {
        file.GetSection("A").GetItem("zz");
        FAIL();
    }
    catch (const Utils::IniFileSection::ItemNotFound& e)
    {
        EXPECT_EQ(Message(e), "Item not found, name zz");
    }
    // Names are compared with their letter case, so "a" does not find section A.
    EXPECT_EQ(file.FindSection("a"), nullptr);
    // The section is called A but holds only an item a, so this lookup must not match either.
    EXPECT_EQ(file.FindSection("A")->FindItem("A"), nullptr);

    try
    {
        // A line number of 0 or more adds the position and the raw data to the text. The location
        // names the parser's source file, not this test that made the call.
        Utils::IniFileUtils::ThrowParseError("Text", 3, "raw");
    }
    catch (const Utils::IniFileParseError& e)
    {
        EXPECT_EQ(Message(e), "Text at 3; data: raw");
        EXPECT_STREQ(e.Location().file, "src/Utils/IniFile.cpp");
    }
    try
    {
        // With -1 as the line, both the position and the data are left out. Errors without a
        // position, such as duplicates, have this short form.
        Utils::IniFileUtils::ThrowParseError("Text", -1, "raw");
    }
    catch (const Utils::IniFileParseError& e)
    {
        EXPECT_EQ(Message(e), "Text");
    }
}

TEST(IniFile, AddSectionAndAddItem)
{
    Utils::IniFile file;
    // The pointer is used again after another section has been added, so adding must not
    // invalidate sections handed out earlier.
    Utils::IniFileSection* s = file.AddSection("S", true);
    // The flag asks for a unique name: with true a second S throws, with false it is added beside
    // the first.
    EXPECT_THROW(file.AddSection("S", true), Utils::IniFileParseError);
    EXPECT_NE(file.AddSection("S", false), nullptr);
    EXPECT_EQ(file.SectionCount(), 2u);
    s->AddItem(new Utils::IniFileItem("k = 1", 0, '"'), true);
    // The refused item must not be kept, which is why the dump below shows k = 1 and k = 3 but no
    // k = 2.
    EXPECT_THROW(s->AddItem(new Utils::IniFileItem("k = 2", 1, '"'), true), Utils::IniFileParseError);
    s->AddItem(new Utils::IniFileItem("k = 3", 2, '"'), false);
    EXPECT_EQ(Dump(file), "[S] k=1@0 k=3@2 [S]");
}

TEST(IniFile, AsBoolTable)
{
    // For text that cannot be converted, ok is false and result is the false that AsBool then
    // returns.
    struct BoolCase
    {
        const char* value;
        bool ok;
        bool result;
    };
    // Only 0, 1, t, f, true and false are accepted, the words in any letter case. The last row is
    // a pair of quotes, which the item strips to an empty value before the conversion sees it.
    const std::vector<BoolCase> cases = {
        {"0", true, false},     {"1", true, true},      {"true", true, true},   {"TRUE", true, true},
        {"True", true, true},   {"tRuE", true, true},   {"t", true, true},      {"T", true, true},
        {"false", true, false}, {"FALSE", true, false}, {"fAlSe", true, false}, {"f", true, false},
        {"F", true, false},     {"yes", false, false},  {"on", false, false},   {"2", false, false},
        {"", false, false},     {"01", false, false},   {"tr", false, false},   {"\"\"", false, false},
    };
    for (const BoolCase& c : cases)
    {
        SCOPED_TRACE(c.value);
        Utils::IniFileItem item(std::string("flag = ") + c.value, 7, '"');
        // The flag starts as the opposite of the expected outcome, so the check also shows that
        // AsBool writes it on success and not only on failure.
        bool failed = !c.ok;
        // With a flag given, a bad value is reported through it and nothing is thrown. Without
        // one, as below, the same value throws.
        EXPECT_EQ(item.AsBool(&failed), c.result);
        EXPECT_EQ(failed, !c.ok);
        if (c.ok)
        {
            EXPECT_EQ(item.AsBool(), c.result);
            EXPECT_EQ(item.As<bool>(), c.result);
        }
        else
        {
            try
            {
                item.AsBool();
                FAIL();
            }
            catch (const Utils::IniFileItem::ConvertException& e)
            {
                // The message uses the item's own value and not the table text, because the two
                // differ for the quoted row.
                EXPECT_EQ(Message(e), "Can't convert item's flag value " + item.Value() + " to bool in line 7");
            }
            // The default is true, unlike the false from a failed conversion, so it is clear where
            // the result came from.
            EXPECT_TRUE(item.As<bool>(true));
        }
    }
}

// The value is stored as text and converted on each call, so the same item can be read as several
// types.
TEST(IniFile, ItemConversionsThroughLexicalCast)
{
    Utils::IniFileItem n("n = 42", 3, '"');
    EXPECT_EQ(n.As<int>(), 42);
    EXPECT_EQ(n.As<unsigned int>(), 42u);
    EXPECT_EQ(n.As<long long>(), 42);
    EXPECT_DOUBLE_EQ(n.As<double>(), 42.0);
    EXPECT_EQ(n.As<std::string>(), "42");

    Utils::IniFileItem d("d = 2.5", 4, '"');
    EXPECT_DOUBLE_EQ(d.As<double>(), 2.5);

    // The conversion is kept as a function because the target type is a template argument and
    // cannot be stored in a table.
    struct Bad
    {
        const char* line;
        std::string expected;
        std::function<void(const Utils::IniFileItem&)> convert;
    };
    // The whole value must fit the type: "2.5" is not cut to 2 for an int, and 99999999999 is
    // beyond the 32-bit maximum of 2147483647. The message names the type asked for. The last row
    // has its name and value in Windows-1251 bytes, which appear in the message as Cyrillic text.
    const std::vector<Bad> bad = {
        {"n = x", "Can't convert item's n value x to int in line 5", [](auto& i) { i.template As<int>(); }},
        {"n = y", "Can't convert item's n value y to unsigned int in line 5",
         [](auto& i) { i.template As<unsigned int>(); }},
        {"n = 2.5", "Can't convert item's n value 2.5 to int in line 5", [](auto& i) { i.template As<int>(); }},
        {"n = 99999999999", "Can't convert item's n value 99999999999 to int in line 5",
         [](auto& i) { i.template As<int>(); }},
        {"n =", "Can't convert item's n value  to double in line 5", [](auto& i) { i.template As<double>(); }},
        {"\xE8\xEC\xFF = \xCF\xF0", "Can't convert item's \xD0\xB8\xD0\xBC\xD1\x8F value \xD0\x9F\xD1\x80 to long in line 5",
         [](auto& i) { i.template As<long>(); }},
    };
    for (const Bad& b : bad)
    {
        SCOPED_TRACE(b.line);
        Utils::IniFileItem item(b.line, 5, '"');
        try
        {
            b.convert(item);
            FAIL();
        }
        catch (const Utils::IniFileItem::ConvertException& e)
        {
            EXPECT_EQ(Message(e), b.expected);
        }
    }
    // A default replaces the exception when the text is bad, and is ignored when the text
    // converts.
    EXPECT_EQ(Utils::IniFileItem("n = x", 0, '"').As<int>(17), 17);
    EXPECT_EQ(Utils::IniFileItem("n = 5", 0, '"').As<int>(17), 5);
}

TEST(IniFile, QtIniFileEncodesLinesWithTheCodec)
{
    QStringList lines;
    // The third line contains a NUL character in the middle. The expected value "ab" shows that
    // the encoded line ends there and "cd" is lost.
    lines << QString::fromUtf8("name = \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82")  // Cyrillic
          << QString::fromUtf8("euro = \xE2\x82\xAC")
          << QString("cut = ab") + QChar(0) + QString("cd");
    Utils::QtIniFile file;
    file.Parse(lines, "Windows-1251", Options::Config());
    // Each character becomes one byte of the codec, such as 0x88 for the euro sign. Line numbers
    // are positions in the list, again from 0.
    EXPECT_EQ(Dump(file), "[default] name=\xCF\xF0\xE8\xE2\xE5\xF2@0 euro=\x88@1 cut=ab@2");
}

TEST(IniFile, QtIniFileLoadsWindows1251File)
{
    TestSupport::TempDir dir;
    const std::string path = (dir.Path() / "brand.ini").string();
    {
        // Binary mode writes the bytes unchanged, so the CR LF line ends are the same on each
        // platform.
        std::ofstream f(path, std::ios::binary);
        f << "// brand\r\n[Brands]\r\nName = \"\xCF\xF0\xE8\xE2\xE5\xF2 // x\"\r\nFlag = True";
    }
    auto file = Utils::QtIniFile::Load(QString::fromStdString(path), Options::Brand());
    EXPECT_EQ(Dump(*file), "[Brands] Name=\xCF\xF0\xE8\xE2\xE5\xF2 // x@2 Flag=True@3");
    EXPECT_TRUE(file->GetSection("Brands").GetItem("Flag").AsBool());

    try
    {
        // A missing file is reported as an I/O error with the path, not as a parse error, so
        // callers have to handle the two separately.
        Utils::QtIniFile::Load(QString::fromStdString(path + ".missing"), Options::Config());
        FAIL();
    }
    catch (const Utils::IStoragable::IoError& e)
    {
        EXPECT_EQ(Message(e), path + ".missing - isn`t a file");
    }
}

namespace
{
    // This is a function of its own because the comma between the template arguments would split
    // the argument of the assertion macro.
    void ReadPastEnd()
    {
        using Src = Utils::IniFile::ContDataSrc<std::vector<std::string>, Utils::IniFile::NoConvert>;
        // An empty container puts the source at its end from the start, so the first read already
        // breaks the precondition.
        std::vector<std::string> none;
        Utils::IniFile::NoConvert conv;
        Src src(none, conv);
        src.ReadNextLine();
    }
}

// These are errors of the calling code and end in an assertion, whereas bad input text gives an
// exception. An unknown codec name and a null name fail on different conditions, so the null is
// caught before the codec lookup is judged.
TEST(IniFileDeath, Preconditions)
{
    EXPECT_ESS_ASSERT(Utils::QtIniFile::ConvertFunctor("No-Such-Codec"), "m_pCodec != 0");
    EXPECT_ESS_ASSERT(Utils::QtIniFile::ConvertFunctor(nullptr), "pEncoding != 0");
    EXPECT_ESS_ASSERT(
        {
            Utils::IniFileSection s("S");
            s.AddItem(nullptr, true);
        },
        "pItem != 0");
    EXPECT_ESS_ASSERT(ReadPastEnd(), "!Eof()");
}
