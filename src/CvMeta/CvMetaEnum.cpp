/*
 * Converts a smart enum between its stored index, its integer value and its name, and builds the
 * table those conversions use. An enum object keeps only an index: the From methods scan the table
 * and store the matching position through SetValueIndex, while ToString and CastToInt read the
 * entry back at that index. EnumTable cuts the names out of the enumerator list text once, when it
 * is constructed.
 */
#include "CvMeta/CvMetaEnum.h"

#include <typeinfo>

#include "Platform/TypeName.h"
#include "Utils/StringUtils.h"

namespace CvMeta
{
    bool SmartEnum::FromInt(const EnumValue& v, bool raise)
    {
        const RawEnumInfo& info = RawInfo();
        for (std::uint32_t i = 0; i < info.count; ++i)
        {
            if (info.values[i] == v.m_value)
            {
                SetValueIndex(i);
                return true;
            }
        }
        // Nothing has been stored at this point, so a failed conversion leaves the previous entry
        // selected.
        if (!raise) return false;
        ESS_THROW_MSG(ConvertionException,
                      ESS::MakeMessage("Enum (" + Platform::RawTypeName(typeid(*this)) + ") value " +
                                       std::to_string(v.m_value) + " is not valid."));
    }

    bool SmartEnum::FromString(const std::string& text, bool raise)
    {
        const RawEnumInfo& info = RawInfo();
        for (std::uint32_t i = 0; i < info.count; ++i)
        {
            // The match is exact: case counts, and blanks around the text are not trimmed.
            if (text == info.names[i])
            {
                SetValueIndex(i);
                return true;
            }
        }
        if (!raise) return false;
        ESS_THROW_MSG(ConvertionException,
                      ESS::MakeMessage("Enum (" + Platform::RawTypeName(typeid(*this)) +
                                       ") does not have value of " + text));
    }

    bool SmartEnum::FromString(const std::wstring& text, bool raise)
    {
        return FromString(Utils::UnicodeToLocaleString(text), raise);
    }

    std::string SmartEnum::ToString() const
    {
        const RawEnumInfo& info = RawInfo();
        const std::uint32_t index = GetValueIndex();
        ESS_ASSERT(info.IsValidIndex(index));
        return info.names[index];
    }

    std::int32_t SmartEnum::CastToInt() const
    {
        const RawEnumInfo& info = RawInfo();
        const std::uint32_t index = GetValueIndex();
        ESS_ASSERT(info.IsValidIndex(index));
        return info.values[index];
    }

    namespace Detail
    {
        EnumTable::EnumTable(const char* enumeratorList, std::initializer_list<std::int32_t> values)
            : m_values(values)
        {
            // "A, B,C" -> "A", "B", "C"; the macro accepts plain names only.
            std::string current;
            auto flush = [&] {
                const std::string::size_type b = current.find_first_not_of(" \t\r\n");
                const std::string::size_type e = current.find_last_not_of(" \t\r\n");
                // For " B" both b and e are 1, so substr(1, 1) gives "B". A blank piece is stored
                // as an empty string, which the check further down looks for.
                m_nameTexts.push_back(b == std::string::npos ? std::string() : current.substr(b, e - b + 1));
                current.clear();
            };
            for (const char* p = enumeratorList; *p != 0; ++p)
            {
                if (*p == ',') flush();
                else current += *p;
            }
            // The last name has no comma after it, so "A, B,C" would yield only two names without
            // this call.
            flush();
            ESS_ASSERT(m_nameTexts.size() == m_values.size());
            // The pointers are taken only once m_nameTexts is complete, because a growing vector
            // may move its strings and invalidate earlier c_str() results.
            for (const std::string& s : m_nameTexts)
            {
                ESS_ASSERT(!s.empty() && s.find('=') == std::string::npos);
                m_names.push_back(s.c_str());
            }
            m_info.names = m_names.data();
            m_info.values = m_values.data();
            m_info.count = static_cast<std::uint32_t>(m_values.size());
        }
    }
}
