/*
 * Feeds JSON text to the tree reader and compares what comes back: a flattened walk of the nodes,
 * path lookups, integer conversions and text written out again. Most tests are tables run by one
 * loop, with the row's input as the trace, so a failing row names itself. The reader reports
 * failure by throwing Utils::JsonNode::Error, which the Tree helper turns into an "ERR " string so
 * that one expected column serves both outcomes. Messages are compared in full, so rewording one
 * in the library means editing rows here. The last test turns to JsonObject, whose type check
 * throws Utils::JsonError instead.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Utils/JsonNode.h"
#include "Utils/SimpleJson.h"
#include "Utils/StringUtils.h"

namespace
{
    // Names and messages of the library are wide strings, while most expected columns are UTF-8
    // bytes; this helper bridges the two.
    std::string U8(const std::wstring& s)
    {
        return Utils::UnicodeToUtf8(s);
    }

    std::string Message(const ESS::BaseException& e)
    {
        return U8(e.Message());
    }

    // Every node below `node`, depth first: "name=value" for scalars, the name alone otherwise.
    void Walk(const Utils::JsonNode& node, std::string& out)
    {
        // The start node itself is not written, so an empty root gives an empty string. The
        // recursion takes one frame per level, which the parser's limit of 512 levels keeps small.
        for (const auto& c : node.Children())
        {
            // The separator depends on whether anything has been written yet, not on the child's
            // position, because all levels of the recursion append to the same string.
            if (!out.empty()) out += " ";
            out += U8(c->Name());
            // Objects, arrays and null have no text value: ValueToString throws for them, and that
            // would turn the whole walk into an "ERR " result. So {"d": null} gives just "d".
            if (!c->IsObject() && !c->IsArray() && !c->GetValue().is_null()) out += "=" + U8(c->ValueToString());
            Walk(*c, out);
        }
    }

    // The walk of the tree, or "ERR " and the message.
    std::string Tree(const std::wstring& text)
    {
        // Both building and walking sit inside the try, so a failed value conversion is reported
        // like a parse error. An exception of another type passes through and fails the test.
        try
        {
            Utils::JsonNode root(text);
            std::string out;
            Walk(root, out);
            return out;
        }
        catch (const Utils::JsonNode::Error& e)
        {
            return "ERR " + Message(e);
        }
    }

    const std::string c_rootError = "ERR JSON data is incorrect: root element is not an object and is not an array.";
    // Doubles as a marker: the table loop looks for this prefix to tell malformed text from
    // well-formed text with an unsuitable root.
    const std::string c_format = "ERR JSON format is incorrect: ";
}

TEST(JsonNode, TreesAndErrorsTable)
{
    struct Case
    {
        std::wstring text;
        std::string expected;
    };
    // Array elements have no key, so they take the array's name plus an index, and the unnamed
    // root counts as "_ROOT_". Columns count characters: in the row with three accented letters
    // the bad 'x' is character 9, though byte 12. In the last row the brackets inside strings add
    // no depth: the outer array and object are levels 1 and 2, so the 511th bracket of the run, at
    // column 17 + 510 = 527, is level 513.
    const std::vector<Case> cases = {
        {L"[1, 2]", "_ROOT_[0]=1 _ROOT_[1]=2"},
        {L"{}", ""},
        {L"[]", ""},
        {L"{\"a\": 1, \"b\": \"x\", \"c\": true, \"d\": null, \"e\": 0.5}", "a=1 b=x c=true d e=0.5"},
        {L"{\"items\": [[1, 2], 3]}", "items items[0] items[0][0]=1 items[0][1]=2 items[1]=3"},
        {L"[{\"a\": [true]}]", "_ROOT_[0] a a[0]=true"},
        {L"{\"a\": {\"b\": {\"c\": -5}}}", "a b c=-5"},
        {L"{\"k\": 1, \"k\": 2}", "k=1 k=2"},  // both members kept, in order
        {L" \n\t{ \"a\" : 1 } \r\n", "a=1"},
        {L"{\"\u041A\u043B\": \"\u20AC\"}", "\xD0\x9A\xD0\xBB=\xE2\x82\xAC"},
        {L"{\"e\": \"\\u00e9\\n\\\"\"}", "e=\xC3\xA9\n\""},
        {L"[1e2, 1.0, -0, 18446744073709551615]", "_ROOT_[0]=100 _ROOT_[1]=1 _ROOT_[2]=0 _ROOT_[3]=18446744073709551615"},
        // Root kinds.
        {L"5", c_rootError},
        {L"\"s\"", c_rootError},
        {L"null", c_rootError},
        {L"true", c_rootError},
        // Format errors carry line and column, counted in characters from 1.
        {L"", c_format + "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal; "
              "Line = 1; Column = 1"},
        {L"{\"a\": 1", c_format + "syntax error while parsing object - unexpected end of input; expected '}'; "
                                  "Line = 1; Column = 8"},
        {L"{\n  \"a\": 1,\n  \"b\": }",
         c_format + "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal; "
                    "Line = 3; Column = 8"},
        {L"[1, 2,]", c_format + "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal; "
                                "Line = 1; Column = 7"},
        {L"{\"\u00e9\u00e9\u00e9\": x}",
         c_format + "syntax error while parsing value - invalid literal; last read: '\"\xC3\xA9\xC3\xA9\xC3\xA9\": x'; "
                    "Line = 1; Column = 9"},
        {L"[1]\n x", c_format + "syntax error while parsing value - invalid literal; last read: '1]<U+000A> x'; "
                                "expected end of input; Line = 2; Column = 2"},
        {L"{\"a\" 1}", c_format + "syntax error while parsing object separator - unexpected number literal; "
                                  "expected ':'; Line = 1; Column = 6"},
        // The parser stops after the number: the column of its last character.
        {L"[1e500]", c_format + "number overflow parsing '1e500'; Line = 1; Column = 6"},
        {L"{\"a\": \n" + std::wstring(512, L'[') + std::wstring(512, L']') + L"}",
         c_format + "nesting deeper than 512 levels; Line = 2; Column = 512"},
        {L"[\"[[[\", {\"\\\"[\": " + std::wstring(511, L'[') + std::wstring(511, L']') + L"}]",
         c_format + "nesting deeper than 512 levels; Line = 1; Column = 527"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(U8(c.text));
        EXPECT_EQ(Tree(c.text), c.expected);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. A bare 5 is valid JSON, so IsValid accepts it although the constructor
        // refuses it as a root.
        bool formatError = c.expected.rfind(c_format, 0) == 0;
        EXPECT_EQ(Utils::JsonNode::IsValid(c.text), !formatError);
    }
}

TEST(JsonNode, PathsAndValuesTable)
{
    // The object "a" with a member "b" stands beside a member whose own key is "a.b", to show
    // which of them the path reaches. "big" is 2^64 - 1, above the signed range, and "k" occurs
    // twice.
    const std::wstring text =
        L"{\"a\": {\"b\": 5, \"s\": \"text\", \"r\": 0.1, \"n\": -5, \"t\": true, \"f\": false, \"z\": null},"
        L" \"list\": [10, 20], \"a.b\": 7, \"big\": 18446744073709551615, \"k\": 1, \"k\": 2}";
    Utils::JsonNode root(text);
    struct Case
    {
        std::wstring path;
        std::string expected;  // ValueToString, or "ERR " and the message, or "-" when not found
    };
    // A path is cut at its dots and each piece has to equal a node's name. An element's name
    // repeats that of its array, so the second item is "list.list[1]". Empty pieces match nothing,
    // which is why "a.", ".a" and "" find no node. A real number is written with 17 significant
    // digits, so 0.1 shows its tail.
    const std::vector<Case> cases = {
        {L"a.b", "5"},
        {L"a.s", "text"},
        {L"a.r", "0.10000000000000001"},
        {L"a.n", "-5"},
        {L"a.t", "true"},
        {L"a.f", "false"},
        {L"a.z", "ERR Could not convert value of node 'z' to class std::wstring.\n"},
        {L"a", "ERR Could not convert value of node 'a' to class std::wstring.\n"},
        {L"list", "ERR Could not convert value of node 'list' to class std::wstring.\n"},
        {L"list.list[1]", "20"},
        {L"list.list[2]", "-"},
        {L"a.b.c", "-"},
        {L"a.c", "-"},
        {L"A.b", "-"},  // case-sensitive
        {L"a.b", "5"},
        {L"a.", "-"},
        {L"", "-"},
        {L".a", "-"},
        {L"big", "18446744073709551615"},
        {L"k", "1"},  // first match
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(U8(c.path));
        Utils::JsonNode::Ptr p = root.FindByPath(c.path);
        // A path that leads nowhere gives a null pointer, not an exception, so this case is
        // settled before the node is used.
        if (c.expected == "-")
        {
            EXPECT_FALSE(p);
            continue;
        }
        // ASSERT leaves the test here; with EXPECT the next lines would dereference a null
        // pointer.
        ASSERT_TRUE(p);
        // A row cannot pass by taking the wrong branch: a value returned where "ERR ..." is
        // expected differs from that text, and an error thrown for a plain value differs from the
        // value.
        try
        {
            EXPECT_EQ(U8(p->ValueToString()), c.expected);
            // AsString is not limited to JSON strings: the number 5 reads as "5" and true as
            // "true", just as ValueToString gives them.
            EXPECT_EQ(p->AsString(), p->ValueToString());
        }
        catch (const Utils::JsonNode::Error& e)
        {
            EXPECT_EQ("ERR " + Message(e), c.expected);
        }
    }
    // A key that holds a dot cannot be reached by path.
    EXPECT_NE(root.FindByPath(L"a.b")->AsInt(), 7);
    // The start offset.
    ASSERT_TRUE(root.FindByPath(L"x.a.b", 2));
    // Offset 2 skips "x.", so the search runs on "a.b" and gives 5.
    EXPECT_EQ(root.FindByPath(L"x.a.b", 2)->AsInt(), 5);
    // Offset 1 is the end of "a" and leaves an empty path; 100 lies beyond the end. Both find
    // nothing and neither throws.
    EXPECT_FALSE(root.FindByPath(L"a", 1));
    EXPECT_FALSE(root.FindByPath(L"a", 100));
}

TEST(JsonNode, IntegerConversionsTable)
{
    // The large values sit on the edges of the 64-bit ranges: "max" is 2^63 - 1, the last one that
    // fits signed, and "over" is one more, which fits unsigned only.
    Utils::JsonNode root(L"{\"i\": 5, \"n\": -5, \"r\": 2.0, \"s\": \"5\", \"b\": true, \"o\": {}, "
                         L"\"max\": 9223372036854775807, \"over\": 9223372036854775808, "
                         L"\"umax\": 18446744073709551615, \"min\": -9223372036854775808}");
    struct Case
    {
        const wchar_t* name;
        std::string asInt;
        std::string asUInt;
    };
    // The '%' is a placeholder for the node's name, filled in per row by errText.
    const std::string intErr = "Could not convert value of node '%' to long.\n";
    const std::string uintErr = "Could not convert value of node '%' to unsigned long.\n";
    // "E" marks a conversion that must throw. Conversion goes by the JSON kind, not by the look of
    // the value: 2.0 is a real and "5" a string, so both are refused although they denote whole
    // numbers.
    const std::vector<Case> cases = {
        {L"i", "5", "5"},
        {L"n", "-5", "E"},
        {L"r", "E", "E"},
        {L"s", "E", "E"},
        {L"b", "E", "E"},
        {L"o", "E", "E"},
        {L"max", "9223372036854775807", "9223372036854775807"},
        {L"over", "E", "9223372036854775808"},
        {L"umax", "E", "18446744073709551615"},
        {L"min", "-9223372036854775808", "E"},
    };
    // The pattern is taken by value, so the shared constants keep their '%' for the next row. A
    // pattern without '%' would make replace throw.
    auto errText = [](std::string pattern, const wchar_t* name) {
        return pattern.replace(pattern.find('%'), 1, U8(name));
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(U8(c.name));
        const Utils::JsonNode& node = root[c.name];
        // Signed and unsigned have separate try blocks, so the second is still checked when the
        // first throws. For "over" the signed read fails and the unsigned one gives
        // 9223372036854775808.
        try
        {
            // No number prints as "E", so a conversion that succeeds where it should throw fails
            // this comparison.
            EXPECT_EQ(std::to_string(node.AsInt()), c.asInt);
        }
        catch (const Utils::JsonNode::Error& e)
        {
            EXPECT_EQ(c.asInt, "E");
            EXPECT_EQ(Message(e), errText(intErr, c.name));
        }
        try
        {
            EXPECT_EQ(std::to_string(node.AsUInt()), c.asUInt);
        }
        catch (const Utils::JsonNode::Error& e)
        {
            EXPECT_EQ(c.asUInt, "E");
            EXPECT_EQ(Message(e), errText(uintErr, c.name));
        }
    }
}

TEST(JsonNode, IndexAndNameOperators)
{
    Utils::JsonNode root(L"{\"a\": {\"b\": 5}, \"list\": [1, \"x\"]}");
    EXPECT_EQ(root.Name(), L"_ROOT_");
    EXPECT_EQ(root.Size(), 2u);
    // The string operator takes a whole path, and the node it returns carries only its own last
    // name, "b".
    EXPECT_EQ(root[L"a.b"].Name(), L"b");
    EXPECT_EQ(root[L"a.b"].AsInt(), 5);
    EXPECT_EQ(root[L"list"].Size(), 2u);
    EXPECT_EQ(root[L"list"][1u].AsString(), L"x");
    EXPECT_EQ(root[L"list"][0u].Name(), L"list[0]");

    struct Case
    {
        // Wrapping the call in a function delays it until the loop is inside its try block;
        // evaluated in the table, the exception would escape.
        std::function<void()> call;
        std::string expected;
    };
    // A failed lookup names the path as it was given and prints the node where the search began:
    // root[L"a.c"] shows the whole document, while root[L"a"][L"c"] shows just the inner object.
    // An index on something other than an array is reported as a wrong kind of node, without index
    // or size.
    const std::vector<Case> cases = {
        {[&] { root[L"a.c"]; },
         "Node \"a.c\" does not exist.\nParent node: { \"a\": { \"b\": 5 }, \"list\": [ 1, \"x\" ] }"},
        {[&] { root[L"a"][L"c"]; }, "Node \"c\" does not exist.\nParent node: { \"b\": 5 }"},
        {[&] { root[L"list"][2u]; }, "Node \"list\" bad index 2, size 2"},
        {[&] { root[0u]; }, "Node \"_ROOT_\" is not array."},
        {[&] { root[L"a.b"][0u]; }, "Node \"b\" is not array."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        try
        {
            c.call();
            // Reached when nothing was thrown. FAIL records the failure and returns from the test,
            // so the handler below plays no part in it.
            FAIL();
        }
        catch (const Utils::JsonNode::Error& e)
        {
            EXPECT_EQ(Message(e), c.expected);
        }
    }

    Utils::JsonNode arr(L"[[1, 2]]");
    // Indexes add up through nested arrays, each level appending its own to the parent's name.
    EXPECT_EQ(arr[0u][1u].Name(), L"_ROOT_[0][1]");
}

TEST(JsonNode, ToStringTable)
{
    struct Case
    {
        std::wstring text;
        std::wstring expected;
    };
    // Output does not depend on the spacing of the input: one space inside brackets and after
    // commas and colons, and "{ }" for an empty object. Numbers are written from their value, so
    // 1e2 becomes 100. An escaped slash comes back as a plain one, and U+0001 is written as the
    // raw character.
    const std::vector<Case> cases = {
        {L"{}", L"{ }"},
        {L"[]", L"[ ]"},
        {L"{\"a\": {}, \"b\": []}", L"{ \"a\": { }, \"b\": [ ] }"},
        {L"[1,2 ,3]", L"[ 1, 2, 3 ]"},
        {L"{\"k\":\"say \\\"hi\\\"\"}", L"{ \"k\": \"say \\\"hi\\\"\" }"},
        {L"{\"k\\\"q\": 1}", L"{ \"k\"q\": 1 }"},  // names are written unescaped
        {L"[\"\\\\ \\r \\n \\t \\b \\f \\/ \\u0001\"]", L"[ \"\\\\ \\r \\n \\t \\b \\f / \u0001\" ]"},
        {L"[null, true, false, -1, 0.25, 1e2]", L"[ null, true, false, -1, 0.25, 100 ]"},
        {L"{\"a\": [{\"b\": [[]]}]}", L"{ \"a\": [ { \"b\": [ [ ] ] } ] }"},
        {L"{\"k\": 1, \"k\": 2}", L"{ \"k\": 1, \"k\": 2 }"},
        {L"{\"\u20AC\": \"\u041F\"}", L"{ \"\u20AC\": \"\u041F\" }"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(U8(c.text));
        EXPECT_EQ(Utils::JsonNode(c.text).ToString(), c.expected);
    }
    Utils::JsonNode root(L"{\"a\": {\"s\": \"x\\ny\"}}");
    // A scalar node writes its value without its name. Unlike ValueToString, this form puts the
    // quotes and escapes back.
    EXPECT_EQ(root[L"a.s"].ToString(), L"\"x\\ny\"");
    EXPECT_EQ(root[L"a"].ToString(), L"{ \"s\": \"x\\ny\" }");
}

TEST(JsonNode, DeepNestingNeedsNoDeepStack)
{
    // The deepest tree allowed, and long runs of siblings: built, written, searched and
    // destroyed without recursion.
    const std::size_t depth = Utils::JsonNode::c_maxDepth;
    std::wstring objects;
    for (std::size_t i = 0; i < depth; ++i) objects += L"{\"a\":";
    objects += L"1" + std::wstring(depth, L'}');
    Utils::JsonNode arrays(std::wstring(depth, L'[') + std::wstring(depth, L']'));
    std::wstring expected;
    // Starts at 1 because the innermost array is written as "[ ]" on its own. For depth 2 the
    // loops give "[ " and " ]" around it: "[ [ ] ]".
    for (std::size_t i = 1; i < depth; ++i) expected += L"[ ";
    expected += L"[ ]";
    for (std::size_t i = 1; i < depth; ++i) expected += L" ]";
    EXPECT_EQ(arrays.ToString(), expected);
    // The brackets balance, so the one level beyond the limit is the sole reason to refuse the
    // text.
    EXPECT_FALSE(Utils::JsonNode::IsValid(L"[" + std::wstring(depth, L'[') + std::wstring(depth + 1, L']')));
    Utils::JsonNode::Ptr inner;
    {
        Utils::JsonNode root(objects);
        std::wstring path = L"a";
        for (std::size_t i = 1; i < depth; ++i) path += L".a";
        ASSERT_TRUE(root.FindByPath(path));
        EXPECT_EQ(root.FindByPath(path)->AsInt(), 1);
        // Each level adds nine characters, seven for { "a": with its trailing space and two for
        // the closing " }"; the extra one is the digit 1.
        EXPECT_EQ(root.ToString().size(), depth * 9 + 1);
        // A subtree held by the caller outlives the tree.
        inner = root.Children()[0];
    }
    EXPECT_EQ(inner->Name(), L"a");
    // The kept node still has its own child after the root is gone, so holding a node holds what
    // lies below it.
    EXPECT_EQ(inner->Size(), 1u);

    std::wstring wide = L"[";
    for (int i = 0; i < 100000; ++i) wide += L"[1], ";
    // The final 0 goes without a comma, which keeps the array valid and makes the count 100001.
    wide += L"0]";
    Utils::JsonNode root(wide);
    EXPECT_EQ(root.Size(), 100001u);
    // The first lookup finds the element by its generated name, the second by index inside that
    // element.
    EXPECT_EQ(root[L"_ROOT_[99999]"][0u].Name(), L"_ROOT_[99999][0]");
}

TEST(JsonNode, ErrorsAreRaisedThroughEss)
{
    try
    {
        Utils::JsonNode root(L"[");
        FAIL();
    }
    catch (const ESS::Exception& e)
    {
        // The location has to name the library's source file, so a throw moved to another file
        // fails here. It is a C string, hence the comparison by content.
        EXPECT_STREQ(e.Location().file, "src/Utils/JsonNode.cpp");
        EXPECT_FALSE(e.StackTrace().empty());
    }
}

TEST(JsonObject, CheckType)
{
    Utils::JsonObject obj;
    obj.Add(L"name", L"\u20AC");
    obj.Add(L"count", std::int64_t(-3));
    // Members keep the order in which they were added: sorted keys would put "count" before
    // "name".
    EXPECT_EQ(obj.Object().dump(), "{\"name\":\"\xE2\x82\xAC\",\"count\":-3}");
    obj.CheckType(obj.Object());
    struct Case
    {
        nlohmann::ordered_json value;
        bool ok;
    };
    const std::vector<Case> cases = {
        {nlohmann::ordered_json::object(), true},
        {nlohmann::ordered_json::array(), false},
        {nlohmann::ordered_json(1), false},
        {nlohmann::ordered_json("s"), false},
        {nlohmann::ordered_json(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value.dump());
        try
        {
            obj.CheckType(c.value);
            // Reached only when CheckType returned, so a value that should have been refused but
            // was not fails here.
            EXPECT_TRUE(c.ok);
        }
        catch (const Utils::JsonError& e)
        {
            EXPECT_FALSE(c.ok);
            EXPECT_EQ(Message(e), "Not an object.");
        }
    }
}
