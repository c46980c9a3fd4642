#pragma once

// Every conversion between text and a value goes through this family: boost::lexical_cast
// underneath, its failure turned into our recoverable BadLexicalCast.

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    // Our own word lists for truth values (boost only knows "0" and "1"); case-sensitive,
    // untrimmed, whole text. Empty when the text is none of the words.
    boost::optional<bool> ParseBool(const std::string& text);
}

// The failure message: both type names, the value and boost's reason.
std::wstring LexicalCastErrorText(const std::wstring& reason, const std::wstring& valueText,
                                  const std::wstring& sourceTypeName, const std::wstring& targetTypeName);

namespace LexicalCastDetail
{
    template <class T>
    inline constexpr bool IsNarrowText =
        std::is_same_v<T, std::string> ||
        (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) ||
        std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

    template <class T>
    inline constexpr bool IsWideText =
        std::is_same_v<T, std::wstring> ||
        (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, wchar_t>) ||
        std::is_same_v<T, const wchar_t*> || std::is_same_v<T, wchar_t*>;

    // The message text and the raise; kept out of the template so each instance stays small.
    [[noreturn]] void Raise(const ESS::CppLocation& location, const char* reason, const std::wstring& valueText,
                            const std::type_info& source, const std::type_info& target);

    template <class Source>
    std::wstring ValueText(const Source& value)
    {
        if constexpr (IsNarrowText<Source>)
        {
            // Char by char, so that bytes valid in no code page still show up in the message.
            return Utils::AsciiToUnicode(std::string(value));
        }
        else if constexpr (IsWideText<Source>)
        {
            return std::wstring(value);
        }
        else
        {
            std::wostringstream ss;
            ss << value;
            return ss.str();
        }
    }

    template <class Target, class Source>
    Target Convert(const Source& value)
    {
        if constexpr (std::is_same_v<Target, bool> && IsNarrowText<Source>)
        {
            boost::optional<bool> res = Utils::ParseBool(std::string(value));
            if (!res) throw boost::bad_lexical_cast(typeid(Source), typeid(Target));
            return *res;
        }
        else if constexpr (std::is_same_v<Target, long> && (IsNarrowText<Source> || IsWideText<Source>) &&
                           std::numeric_limits<long>::digits > 31)
        {
            // Values read as long keep to 32 bits, as on the platforms whose files and
            // peers we share; a wider reading would accept what they reject.
            return static_cast<long>(boost::lexical_cast<std::int32_t>(value));
        }
        else
        {
            return boost::lexical_cast<Target>(value);
        }
    }
}

template <class Target, class Source>
Target LexicalCastImpl(const Source& value)
{
    try
    {
        return LexicalCastDetail::Convert<Target>(value);
    }
    catch (const boost::bad_lexical_cast& e)
    {
        LexicalCastDetail::Raise(ESS_HERE, e.what(), LexicalCastDetail::ValueText(value), typeid(Source),
                                 typeid(Target));
    }
}

// A default that holds a value replaces a failed conversion; an empty one lets
// BadLexicalCast through. Nothing else is caught.
template <class Target, class Source>
Target LexicalCast(const Source& value, const boost::optional<Target>& def = boost::none)
{
    try
    {
        return LexicalCastImpl<Target>(value);
    }
    catch (const BadLexicalCast&)
    {
        if (def) return *def;
        throw;
    }
}
