/*
 * Keeps the list that pairs a formatter with a device under a unique id, and turns its entries
 * into readable text. Add is the gate that keeps entries complete and ids distinct; Find, Erase
 * and the descriptions rely on that.
 */
#include "CvLogV2/CvLogDirectionsV2.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/StringUtils.h"

namespace CvLogV2
{
    namespace
    {
        std::wstring Describe(const std::type_info& type, const std::wstring& info)
        {
            std::string name = Platform::RawTypeName(type);
            // The last "::" is cut together with what precedes it: "CvLogV2::DevNull" becomes
            // "DevNull".
            std::size_t pos = name.rfind("::");
            if (pos != std::string::npos) name = name.substr(pos + 2);
            std::wstring res = Utils::LocaleStringToUnicode(name);
            if (!info.empty()) res += fmt::format(L" '{}'", info);
            return res;
        }
    }

    std::wstring DescribeObject(const IOutputDevice& obj)
    {
        // On a reference to a polymorphic object typeid yields the type of the actual object, not
        // IOutputDevice.
        return Describe(typeid(obj), obj.Info());
    }

    std::wstring DescribeObject(const IFormatter& obj)
    {
        return Describe(typeid(obj), obj.Info());
    }

    std::wstring LogDirections::Direction::Describe() const
    {
        // Both pointers are dereferenced unchecked, which holds for entries that passed Add.
        return fmt::format(L"id '{}'; formatter {}; device {}", Utils::LocaleStringToUnicode(id),
                           DescribeObject(*formatter), DescribeObject(*device));
    }

    void LogDirections::Add(const Direction& dir)
    {
        ESS_ASSERT(dir.Valid());
        if (Find(dir.id) != nullptr) ESS_HALT("Dublicate direction: " + dir.id);
        m_list.push_back(dir);
    }

    const LogDirections::Direction* LogDirections::Find(const std::string& id) const
    {
        for (const auto& d : m_list)
            if (d.id == id) return &d;
        return nullptr;
    }

    bool LogDirections::Erase(const std::string& id)
    {
        for (auto it = m_list.begin(); it != m_list.end(); ++it)
        {
            if (it->id == id)
            {
                m_list.erase(it);
                // Returning at once matters, as erase has invalidated the iterator; ids are
                // unique, so no second match is left.
                return true;
            }
        }
        return false;
    }

    std::wstring LogDirections::Describe() const
    {
        std::wstring res;
        for (std::size_t i = 0; i < m_list.size(); ++i)
        {
            if (i) res += L"\n";
            res += m_list[i].Describe();
        }
        return res;
    }
}
