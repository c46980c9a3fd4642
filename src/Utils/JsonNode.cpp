/*
 * Reads JSON text into a tree of named nodes, finds nodes in it, converts their values and writes
 * the tree back as text. The text constructor turns the input into UTF-8 and hands it to
 * nlohmann's SAX parser, whose events the Builder turns into nodes under the root. The Builder
 * only records why it stopped; the constructor then works out line and column and raises the
 * Error. Lookups, conversions and ToString read the finished tree and do not change it. Parsing,
 * writing and destruction keep their own stacks on the heap, so that depth does not use up the
 * call stack.
 */
#include "Utils/JsonNode.h"

#include <limits>
#include <utility>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/SimpleJson.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        // Part of the element names when the root is an array: its children are "_ROOT_[0]",
        // "_ROOT_[1]" and so on, and a path has to spell them that way.
        const wchar_t* const c_rootName = L"_ROOT_";

        std::wstring ToMessage(const std::string& text)
        {
            return LocaleStringToUnicode(text);
        }

        // Line and column (from 1) of the character at `index` of the UTF-8 text, counted in
        // characters; a line ends at a line feed.
        std::pair<std::size_t, std::size_t> LineAndColumn(const std::string& utf8, std::size_t index)
        {
            std::size_t line = 1, column = 1;
            // Input that ends too early can put the stop past the last byte; the position is then
            // the one just after the text.
            if (index > utf8.size()) index = utf8.size();
            for (std::size_t i = 0; i < index; ++i)
            {
                unsigned char c = static_cast<unsigned char>(utf8[i]);
                if (c == '\n')
                {
                    ++line;
                    column = 1;
                }
                else if ((c & 0xC0) != 0x80)
                {
                    ++column;
                }
            }
            return {line, column};
        }

        // nlohmann's text without its own prefix and byte position:
        // "[json.exception.parse_error.101] parse error at line 1, column 8: REASON".
        std::string ParseErrorReason(const std::string& what)
        {
            std::string s = what;
            if (s.rfind("[json.exception.", 0) == 0)
            {
                std::size_t p = s.find("] ");
                if (p != std::string::npos) s = s.substr(p + 2);
            }
            // A reason without this opening, such as the one for a number out of range, keeps
            // everything after the bracketed prefix.
            if (s.rfind("parse error", 0) == 0)
            {
                // The first ": " ends the position, so colons inside the reason itself survive.
                std::size_t p = s.find(": ");
                if (p != std::string::npos) s = s.substr(p + 2);
            }
            return s;
        }

        // The index of the opening bracket that first nests deeper than `limit`, or npos. Only
        // asked after the parser stopped there, so the text before it is well-formed.
        std::size_t FindDepthExcess(const std::string& utf8, std::size_t limit)
        {
            std::size_t depth = 0;
            // Brackets inside strings are text and must not count, so the scan follows quotes, and
            // backslashes so that \" does not end a string.
            bool inString = false, escaped = false;
            for (std::size_t i = 0; i < utf8.size(); ++i)
            {
                char c = utf8[i];
                if (inString)
                {
                    if (escaped) escaped = false;
                    else if (c == '\\') escaped = true;
                    else if (c == '"') inString = false;
                    continue;
                }
                if (c == '"') inString = true;
                else if (c == '[' || c == '{')
                {
                    // With limit 2, "[[[" reaches depth 3 at index 2, and 2 is returned.
                    if (++depth > limit) return i;
                }
                else if ((c == ']' || c == '}') && depth > 0) --depth;
            }
            return std::string::npos;
        }

        // Works in one pass over the source, so the backslashes it adds are not escaped again. The
        // surrounding quotes are the caller's job.
        std::wstring Escape(const std::wstring& s)
        {
            std::wstring res;
            res.reserve(s.size() + 2);
            for (wchar_t c : s)
            {
                switch (c)
                {
                case L'\\': res += L"\\\\"; break;
                case L'\r': res += L"\\r"; break;
                case L'\n': res += L"\\n"; break;
                case L'\t': res += L"\\t"; break;
                case L'"': res += L"\\\""; break;
                case L'\b': res += L"\\b"; break;
                case L'\f': res += L"\\f"; break;
                default: res += c;
                }
            }
            return res;
        }
    }

    // Builds the tree from nlohmann's SAX events, with an explicit stack of open nodes, so
    // that deep nesting costs heap, not call stack.
    class JsonNode::Builder
    {
    public:
        using number_integer_t = Value::number_integer_t;
        using number_unsigned_t = Value::number_unsigned_t;
        using number_float_t = Value::number_float_t;
        using string_t = Value::string_t;
        using binary_t = Value::binary_t;

        explicit Builder(JsonNode& root) : m_root(root) {}

        // The result of each event tells the parser whether to go on; false makes sax_parse return
        // false. Scalars are added without being opened, since nothing can nest in them.
        bool null() { return Add(Value(nullptr), false); }
        bool boolean(bool v) { return Add(Value(v), false); }
        bool number_integer(number_integer_t v) { return Add(Value(v), false); }
        bool number_unsigned(number_unsigned_t v) { return Add(Value(v), false); }
        bool number_float(number_float_t v, const string_t&) { return Add(Value(v), false); }
        bool string(string_t& v) { return Add(Value(std::move(v)), false); }
        bool binary(binary_t&) { return false; }  // never sent for JSON text
        // Open runs first, so a node beyond the depth limit is never added. The stored value stays
        // an empty object; the members become child nodes.
        bool start_object(std::size_t) { return Open() && Add(Value::object(), true); }
        bool key(string_t& k)
        {
            // Held until the next Add, which names the member with it. Keys of a nested object may
            // overwrite it, because the enclosing member has its name by then.
            m_key = Utf8ToUnicode(k);
            return true;
        }
        bool end_object() { return Close(); }
        bool start_array(std::size_t) { return Open() && Add(Value::array(), true); }
        bool end_array() { return Close(); }

        // Only takes notes: the Builder does not have the text, so the constructor turns the
        // position into line and column. Returning false ends the parse.
        bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex)
        {
            m_failed = true;
            m_position = position;
            m_reason = ParseErrorReason(ex.what());
            return false;
        }

        bool Failed() const { return m_failed; }
        // The index of the character where reading stopped: nlohmann counts the characters
        // read, the failing one included.
        std::size_t ErrorIndex() const { return m_position == 0 ? 0 : m_position - 1; }
        const std::string& Reason() const { return m_reason; }

        // A refusal by Open does not pass through parse_error, so position and reason are still
        // unset and the constructor has to find both itself.
        bool TooDeep() const { return m_tooDeep; }

    private:
        // The stack holds the open compound nodes, root included: with 512 open the next bracket
        // is refused, the same one FindDepthExcess finds with that limit.
        bool Open()
        {
            if (m_open.size() >= JsonNode::c_maxDepth)
            {
                m_tooDeep = true;
                return false;
            }
            return true;
        }

        bool Add(Value value, bool compound)
        {
            // An empty stack means the root's own event. The root node exists already, so it only
            // receives the value and keeps its name.
            if (m_open.empty())
            {
                m_root.m_value = std::move(value);
                if (compound) m_open.push_back(&m_root);
                return true;
            }
            JsonNode* parent = m_open.back();
            // The index is the number of children before this one is added, so counting starts at
            // 0. In {"a": [[5]]} the inner array is "a[0]" and the 5 is "a[0][0]".
            std::wstring name = parent->m_value.is_object()
                                    ? m_key
                                    : parent->m_name + L"[" + std::to_wstring(parent->m_children.size()) + L"]";
            Ptr child(new JsonNode(name, std::move(value)));
            parent->m_children.push_back(child);
            // The raw pointer stays good while the parent's child list grows: growth moves the
            // shared pointers, not the nodes on the heap.
            if (compound) m_open.push_back(child.get());
            return true;
        }

        bool Close()
        {
            ESS_ASSERT(!m_open.empty());
            m_open.pop_back();
            return true;
        }

        JsonNode& m_root;
        // Compound nodes not yet closed, innermost last. They are owned by the tree, not by this
        // stack.
        std::vector<JsonNode*> m_open;
        std::wstring m_key;
        bool m_failed = false;
        bool m_tooDeep = false;
        std::size_t m_position = 0;
        std::string m_reason;
    };

    JsonNode::JsonNode(const std::wstring& name, Value value) : m_name(name), m_value(std::move(value))
    {
    }

    // When this raises, ~JsonNode does not run for the unfinished root, but its members are still
    // destroyed and release the children built so far.
    JsonNode::JsonNode(const std::wstring& text) : m_name(c_rootName)
    {
        const std::string utf8 = UnicodeToUtf8(text);
        Builder builder(*this);
        bool ok = false;
        try
        {
            ok = Value::sax_parse(utf8, &builder);
        }
        catch (const nlohmann::json::exception& e)
        {
            ESS::RaiseException<Error>(ESS_HERE, ToMessage(std::string("JSON format is incorrect: ") + e.what()),
                                       nullptr);
        }
        // Both a syntax error and a refused depth end here, as sax_parse returns false for either.
        if (!ok || builder.Failed())
        {
            std::size_t index = builder.ErrorIndex();
            std::string reason = builder.Reason();
            if (builder.TooDeep())
            {
                // Scans the text again for the bracket that was one too deep, as the Builder kept
                // no position for it.
                index = FindDepthExcess(utf8, c_maxDepth);
                reason = "nesting deeper than " + std::to_string(c_maxDepth) + " levels";
            }
            auto [line, column] = LineAndColumn(utf8, index);
            std::string message = "JSON format is incorrect: " + reason + "; Line = " +
                                  std::to_string(line) + "; Column = " + std::to_string(column);
            ESS::RaiseException<Error>(ESS_HERE, ToMessage(message), nullptr);
        }
        // A lone scalar such as 5 is well-formed and has already set m_value, so it can only be
        // refused after the parse. IsValid accepts it.
        if (!m_value.is_object() && !m_value.is_array())
            ESS::RaiseException<Error>(
                ESS_HERE, L"JSON data is incorrect: root element is not an object and is not an array.", nullptr);
    }

    JsonNode::~JsonNode()
    {
        // Releases the subtree without recursion: a child that only this tree holds gives its
        // children up before it goes, so each destructor finds nothing below it.
        std::vector<Ptr> pending = std::move(m_children);
        while (!pending.empty())
        {
            Ptr p = std::move(pending.back());
            pending.pop_back();
            // The pointer has left the list by now, so a count of 1 means nobody else holds the
            // node. One held elsewhere keeps its children and lives on.
            if (p.use_count() == 1)
            {
                for (Ptr& c : p->m_children) pending.push_back(std::move(c));
                p->m_children.clear();
            }
        }
    }

    bool JsonNode::IsValid(const std::wstring& text)
    {
        try
        {
            const std::string utf8 = UnicodeToUtf8(text);
            // The order matters: the depth scan relies on well-formed text, which accept has just
            // established.
            return Value::accept(utf8) && FindDepthExcess(utf8, c_maxDepth) == std::string::npos;
        }
        catch (const nlohmann::json::exception&)
        {
            return false;
        }
    }

    const JsonNode& JsonNode::operator[](const std::wstring& name) const
    {
        Ptr p = FindByPath(name, 0);
        if (!p)
        {
            std::string message = "Node \"" + UnicodeToLocaleString(name) + "\" does not exist.\n" +
                                  "Parent node: " + UnicodeToUtf8(ToString());
            ESS::RaiseException<Error>(ESS_HERE, ToMessage(message), nullptr);
        }
        // The tree holds the node too, so the reference outlasts p, but not the tree.
        return *p;
    }

    const JsonNode& JsonNode::operator[](unsigned int index) const
    {
        if (!m_value.is_array())
            ESS::RaiseException<Error>(
                ESS_HERE, ToMessage("Node \"" + UnicodeToLocaleString(m_name) + "\" is not array."), nullptr);
        if (index >= m_children.size())
            ESS::RaiseException<Error>(ESS_HERE,
                                       ToMessage("Node \"" + UnicodeToLocaleString(m_name) + "\" bad index " +
                                                 std::to_string(index) + ", size " +
                                                 std::to_string(m_children.size())),
                                       nullptr);
        return *m_children[index];
    }

    // Each segment must equal a child's full name, and elements carry their array's name: in {"a":
    // [1, 2]} the path "a.a[1]" leads to the 2. A key that contains a dot cannot be reached.
    JsonNode::Ptr JsonNode::FindByPath(const std::wstring& path, unsigned int start) const
    {
        const JsonNode* node = this;
        std::size_t pos = start;
        while (pos < path.size())
        {
            std::size_t dot = path.find(L'.', pos);
            std::wstring segment = path.substr(pos, dot == std::wstring::npos ? std::wstring::npos : dot - pos);
            Ptr found;
            for (const Ptr& c : node->m_children)
            {
                if (c->m_name == segment)
                {
                    found = c;
                    break;
                }
            }
            if (!found) return Ptr();
            if (dot == std::wstring::npos) return found;
            // A plain pointer is enough, since the parent keeps the child alive after `found` is
            // gone.
            node = found.get();
            pos = dot + 1;
        }
        // Reached when no segment is left to read: an empty path, a start at or past the end, or a
        // trailing dot as in "a.".
        return Ptr();
    }

    void JsonNode::ThrowConvert(const std::type_info& type) const
    {
        std::string message = "Could not convert value of node '" + UnicodeToLocaleString(m_name) + "' to " +
                              Platform::RawTypeName(type) + ".\n";
        ESS::RaiseException<Error>(ESS_HERE, ToMessage(message), nullptr);
    }

    std::wstring JsonNode::ValueToString() const
    {
        switch (m_value.type())
        {
        case Value::value_t::boolean:
            return m_value.get<bool>() ? L"true" : L"false";
        case Value::value_t::number_integer:
            return std::to_wstring(m_value.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return std::to_wstring(m_value.get<std::uint64_t>());
        case Value::value_t::number_float:
            return LexicalCast<std::wstring>(m_value.get<double>());
        case Value::value_t::string:
            return Utf8ToUnicode(m_value.get_ref<const std::string&>());
        default:
            // Null, objects and arrays have no scalar text and raise.
            ThrowConvert(typeid(std::wstring));
        }
    }

    std::int64_t JsonNode::AsInt() const
    {
        // nlohmann's is_number_integer is also true for unsigned values, hence the second test;
        // those need the range check below. 9223372036854775807 passes, one more raises, and so
        // does a real such as 1.0.
        if (m_value.is_number_integer() && !m_value.is_number_unsigned()) return m_value.get<std::int64_t>();
        if (m_value.is_number_unsigned())
        {
            std::uint64_t v = m_value.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(v);
        }
        ThrowConvert(typeid(std::int64_t));
    }

    std::uint64_t JsonNode::AsUInt() const
    {
        if (m_value.is_number_unsigned()) return m_value.get<std::uint64_t>();
        if (m_value.is_number_integer())
        {
            std::int64_t v = m_value.get<std::int64_t>();
            // The parser stores a number with a minus sign as signed, so "-0" arrives here and
            // gives 0, while -1 raises.
            if (v >= 0) return static_cast<std::uint64_t>(v);
        }
        ThrowConvert(typeid(std::uint64_t));
    }

    std::wstring JsonNode::ToString() const
    {
        // Depth-first with an explicit stack of open compound nodes.
        struct Frame
        {
            const JsonNode* node;
            // Index of the child to write next; equal to the child count once only the closing
            // bracket is left.
            std::size_t next;
        };
        std::wstring out;
        std::vector<Frame> open;

        // Writes a scalar completely, but of a filled compound only the opening bracket; the loop
        // below adds children and closing bracket. {"a":[1]} comes out as { "a": [ 1 ] }.
        auto write = [&](const JsonNode& n) {
            switch (n.m_value.type())
            {
            case Value::value_t::null:
                out += L"null";
                break;
            case Value::value_t::object:
            case Value::value_t::array:
                if (n.m_children.empty())
                {
                    // Complete as it stands, so no frame is pushed and the loop adds no second
                    // bracket.
                    out += n.m_value.is_object() ? L"{ }" : L"[ ]";
                }
                else
                {
                    out += n.m_value.is_object() ? L"{ " : L"[ ";
                    open.push_back({&n, 0});
                }
                break;
            case Value::value_t::string:
                out += L"\"" + Escape(n.ValueToString()) + L"\"";
                break;
            default:
                out += n.ValueToString();
            }
        };

        write(*this);
        while (!open.empty())
        {
            Frame& f = open.back();
            if (f.next < f.node->m_children.size())
            {
                const JsonNode& child = *f.node->m_children[f.next];
                if (f.next > 0) out += L", ";
                // Must come before write, which may push a frame and so move the one `f` refers
                // to.
                ++f.next;
                // Names as they are, without escaping.
                if (f.node->m_value.is_object()) out += L"\"" + child.m_name + L"\": ";
                write(child);  // may grow `open`: `f` is not used after this
            }
            else
            {
                out += f.node->m_value.is_object() ? L" }" : L" ]";
                open.pop_back();
            }
        }
        return out;
    }

    // ---------------------------------------------------------------------------------------

    void JsonObjectImpl::CheckType(const Value& value) const
    {
        if (!value.is_object()) ESS::RaiseException<JsonError>(ESS_HERE, L"Not an object.", nullptr);
    }

    void JsonObjectImpl::Add(const std::wstring& name, const std::wstring& value)
    {
        // Name and text are both stored as UTF-8, the encoding nlohmann expects in its strings.
        m_object.push_back({UnicodeToUtf8(name), UnicodeToUtf8(value)});
    }

    void JsonObjectImpl::Add(const std::wstring& name, std::int64_t value)
    {
        m_object.push_back({UnicodeToUtf8(name), value});
    }
}
