#include "Brand/BrandSubst.h"

#include <QString>
#include <QTextCodec>

#include "ESS/Assert.h"
#include "Platform/OsType.h"
#include "Utils/IniFile.h"

namespace Brand
{
    BrandPlatformKind GetPlatformKind()
    {
        const int kind = Platform::GetOsType();
        if (kind == 0) return BrandPlatformKind::Windows;
        if (kind == 1) return BrandPlatformKind::Mac;
        ESS_THROW_MSG(BrandError, L"Unknown OS type.");
    }

    std::wstring FileTextToUnicode(const std::string& s)
    {
        QTextCodec* pCodec = QTextCodec::codecForName("Windows-1251");
        ESS_ASSERT(pCodec != nullptr);
        return pCodec->toUnicode(s.data(), static_cast<int>(s.size())).toStdWString();
    }

    std::wstring ReplaceAll(const std::wstring& text, const std::wstring& what, const std::wstring& with)
    {
        if (what.empty()) return text;
        std::wstring res = text;
        std::wstring::size_type pos = 0;
        while ((pos = res.find(what, pos)) != std::wstring::npos)
        {
            res.replace(pos, what.size(), with);
            pos += with.size();
        }
        return res;
    }

    void BrandSubst::Load(const Utils::IniFile& file)
    {
        m_table.clear();
        AddOSSubst();
        LoadSection(file, "Subst", true);
    }

    void BrandSubst::AddOSSubst()
    {
        AddSubst(std::wstring(L"OS"), GetPlatformKind() == BrandPlatformKind::Windows ? L"Windows" : L"Mac", false);
    }

    void BrandSubst::LoadSection(const Utils::IniFile& file, const std::string& section, bool expand)
    {
        const Utils::IniFileSection& s = file.GetSection(section);
        for (unsigned int i = 0; i < s.Count(); ++i) AddSubst(s[i].Name(), s[i].Value(), expand);
    }

    void BrandSubst::AddSubst(const std::wstring& name, const std::wstring& value, bool expand)
    {
        m_table[L"<" + name + L">"] = expand ? Subst(value) : value;
    }

    void BrandSubst::AddSubst(const std::string& name, const std::string& value, bool expand)
    {
        AddSubst(FileTextToUnicode(name), FileTextToUnicode(value), expand);
    }

    std::wstring BrandSubst::Subst(const std::wstring& text, const Filter& filter) const
    {
        if (text.find(L'<') == std::wstring::npos) return text;
        std::wstring res = text;
        for (const auto& [key, tableValue] : m_table)
        {
            std::wstring value = tableValue;
            if (filter)
            {
                std::wstring filtered = filter(value);
                if (!filtered.empty()) value = filtered;
            }
            res = ReplaceAll(res, key, value);
        }
        return res;
    }

    std::wstring BrandSubst::SubstLocked(Platform::MutexRecursive& mutex, const std::wstring& text,
                                         const Filter& filter) const
    {
        std::lock_guard<Platform::MutexRecursive> lock(mutex);
        return Subst(text, filter);
    }
}
