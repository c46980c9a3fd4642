/*
 * Holds the parts of the lexical cast family that need no template: the word lists for truth
 * values, the wording of the failure message and the raise that every failed conversion ends in.
 */
#include "Utils/LexicalCastV2.h"

#include <array>

#include <fmt/xchar.h>

#include "Platform/TypeName.h"

namespace Utils
{
    boost::optional<bool> ParseBool(const std::string& text)
    {
        static const std::array<const char*, 6> falseWords{"0", "F", "FALSE", "f", "false", "False"};
        static const std::array<const char*, 6> trueWords{"1", "T", "TRUE", "t", "true", "True"};
        for (const char* w : falseWords)
            if (text == w) return false;
        for (const char* w : trueWords)
            if (text == w) return true;
        // Kept apart from false, so that Convert can report an unknown word such as "yes" as a
        // failure.
        return boost::none;
    }
}

std::wstring LexicalCastErrorText(const std::wstring& reason, const std::wstring& valueText,
                                  const std::wstring& sourceTypeName, const std::wstring& targetTypeName)
{
    // The reason is the first argument but is printed last.
    return fmt::format(L"Can't cast '{}' -> '{}', value '{}': {}", sourceTypeName, targetTypeName, valueText,
                       reason);
}

namespace LexicalCastDetail
{
    // The reason and the type names arrive as narrow text and are widened here, because the
    // message is wide.
    void Raise(const ESS::CppLocation& location, const char* reason, const std::wstring& valueText,
               const std::type_info& source, const std::type_info& target)
    {
        std::wstring message = LexicalCastErrorText(Utils::AsciiToUnicode(reason), valueText,
                                                    Utils::AsciiToUnicode(Platform::RawTypeName(source)),
                                                    Utils::AsciiToUnicode(Platform::RawTypeName(target)));
        ESS::RaiseException<BadLexicalCast>(location, message, nullptr);
    }
}
