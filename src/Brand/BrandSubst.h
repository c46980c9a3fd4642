#pragma once

// Place-holder substitution: "<Name>" in a text is replaced by the table's value of Name.

#include <map>
#include <mutex>
#include <string>

#include <boost/function.hpp>

#include "ESS/Exceptions.h"
#include "Platform/Mutex.h"

namespace Utils
{
    class IniFile;
}

namespace Brand
{
    // The loader's own checks of "brand.ini"; the message is the check's text.
    class BrandError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    enum class BrandPlatformKind
    {
        Windows = 0,
        Mac = 1,
    };

    // The platform's kind; "Unknown OS type." for a kind that is neither.
    BrandPlatformKind GetPlatformKind();

    // The 8-bit text of "brand.ini" (code page "Windows-1251") as wide text.
    std::wstring FileTextToUnicode(const std::string& s);

    // Replaces every occurrence; the search goes on after the inserted text.
    std::wstring ReplaceAll(const std::wstring& text, const std::wstring& what, const std::wstring& with);

    class BrandSubst
    {
    public:
        // May replace a table value for one call; an empty result keeps the table's value.
        using Filter = boost::function<std::wstring(const std::wstring&)>;

        void Load(const Utils::IniFile& file);
        void AddOSSubst();
        void LoadSection(const Utils::IniFile& file, const std::string& section, bool expand);
        void AddSubst(const std::wstring& name, const std::wstring& value, bool expand);
        void AddSubst(const std::string& name, const std::string& value, bool expand);

        std::wstring Subst(const std::wstring& text, const Filter& filter = Filter()) const;
        std::wstring SubstLocked(Platform::MutexRecursive& mutex, const std::wstring& text,
                                 const Filter& filter) const;

        const std::map<std::wstring, std::wstring>& Table() const { return m_table; }

    private:
        std::map<std::wstring, std::wstring> m_table;
    };
}
