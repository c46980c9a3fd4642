#pragma once

// A JSON text (wide) read into a tree of named nodes: the root "_ROOT_", members of an object
// named by their keys, elements of an array by the parent's name and "[index]". Read with
// nlohmann-json's SAX parser, so that every member stays a child in document order, repeated
// keys included (lookups take the first match), and integer and real stay apart.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <nlohmann/json.hpp>

#include "ESS/Exceptions.h"

namespace Utils
{
    class JsonNode
    {
    public:
        // Every failure of the tree: format, root kind, lookups, conversions.
        class Error : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // The node's own value: the scalar itself (integers as number_integer when negative,
        // number_unsigned otherwise; reals as number_float); an empty object or array for
        // compound nodes, whose content is their children.
        using Value = nlohmann::ordered_json;
        using Ptr = boost::shared_ptr<JsonNode>;

        // Objects and arrays nest at most this deep. The name of an array element repeats the
        // names of the arrays around it, so unbounded nesting would cost memory quadratic in
        // the depth; deeper texts fail as format errors ("nesting deeper than 512 levels").
        static constexpr std::size_t c_maxDepth = 512;

        // Raises Error "JSON format is incorrect: REASON; Line = L; Column = C" (both counted
        // from 1, in characters, lines ending at line feed; the column of the character where
        // reading stopped) or "JSON data is incorrect: root
        // element is not an object and is not an array."
        explicit JsonNode(const std::wstring& text);
        ~JsonNode();
        JsonNode(const JsonNode&) = delete;
        JsonNode& operator=(const JsonNode&) = delete;

        // True when the text is JSON of any kind, a scalar root included, within c_maxDepth.
        static bool IsValid(const std::wstring& text);

        // FindByPath(name, 0); Error "Node \"NAME\" does not exist.\nParent node: JSON".
        const JsonNode& operator[](const std::wstring& name) const;
        // The child of an array node; Error "... is not array." or "... bad index I, size N".
        const JsonNode& operator[](unsigned int index) const;

        // The descendant named by the dotted path from `start` on, or empty.
        Ptr FindByPath(const std::wstring& path, unsigned int start = 0) const;

        unsigned int Size() const { return static_cast<unsigned int>(m_children.size()); }
        const std::wstring& Name() const { return m_name; }
        const Value& GetValue() const { return m_value; }
        const std::vector<Ptr>& Children() const { return m_children; }
        bool IsObject() const { return m_value.is_object(); }
        bool IsArray() const { return m_value.is_array(); }

        std::wstring AsString() const { return ValueToString(); }
        // Booleans, integers, reals (LexicalCast to std::wstring) and strings as text.
        std::wstring ValueToString() const;
        // Integer values only, in range of the type.
        std::int64_t AsInt() const;
        std::uint64_t AsUInt() const;

        // The node as compact JSON text ("{ "k": 1, "a": [ 1, 2 ] }").
        std::wstring ToString() const;

    private:
        class Builder;

        JsonNode(const std::wstring& name, Value value);
        [[noreturn]] void ThrowConvert(const std::type_info& type) const;

        std::wstring m_name;
        Value m_value;
        std::vector<Ptr> m_children;
    };
}
