#pragma once

// The brands of "brand.ini": [Brands] holds the default of every brand key, a brand's own
// section only what differs.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Brand/BrandSubst.h"

namespace Utils
{
    class IniFile;
    class IniFileItem;
}

namespace Brand
{
    struct BrandLanguage
    {
        std::wstring m_name;
        std::wstring m_layout;
    };

    // {"languages": [{"name", "code", "layout"}, ...], "default": code}
    class BrandLanguages
    {
    public:
        BrandLanguages() = default;
        explicit BrandLanguages(const std::string& json);

        const std::map<std::wstring, BrandLanguage>& Languages() const { return m_languages; }
        const std::wstring& Default() const { return m_default; }

    private:
        std::map<std::wstring, BrandLanguage> m_languages;
        std::wstring m_default;
    };

    class BrandItem
    {
    public:
        // Key name -> the record's field, in ascending order of the names.
        using UrlTable = std::map<std::string, std::string BrandItem::*>;
        static const UrlTable& UrlItems();

        void Load(const Utils::IniFile& file, const std::string& name, unsigned int commonLangCount);
        static const Utils::IniFileItem* GetBrandItem(const Utils::IniFile& file, const std::string& brand,
                                                      const std::string& key);

        std::string URLPlatformServer;
        bool SyncLanguages = true;
        bool DataCollectionEnabled = false;
        std::string DataCollectionPath;
        std::string name;
        std::string CountryName;
        std::string DefaultBrand;
        std::string URLSupport;
        std::string URLForgotPassword;
        std::string URLUserGuide;
        std::string URLUpdateServer;
        std::string URLCtaJsonUpdate;
        std::string URIScheme;
        std::int32_t BrandId = 0;
        std::string RedirectUri;
        std::string ServiceWebUserSettings;
        std::string ServiceWebPhoneSystem;
        BrandLanguages m_languages;
        bool HasOldFaxTemplates = false;
        bool EmergencyAlert = false;
        bool CVAppAvailable = false;
    };

    class BrandItems
    {
    public:
        void Load(const Utils::IniFile& file);
        void Set(const std::string& name);

        const BrandItem& GetBrand(const std::string& name) const;
        const BrandItem& GetBrandByCountry(const std::string& country) const;
        const BrandItem* Current() const { return m_pCurBrand; }
        const std::vector<std::string>& Names() const { return m_names; }

        void SetCommonLanguages(const BrandLanguages& languages) { m_commonLanguages = languages; }
        const BrandLanguages& CommonLanguages() const { return m_commonLanguages; }
        const std::string& DefaultBrandName() const { return m_defaultBrandName; }

    private:
        const BrandItem* m_pCurBrand = nullptr;
        std::map<std::string, boost::shared_ptr<BrandItem>> m_brands;
        std::vector<std::string> m_names;
        BrandLanguages m_commonLanguages;
        std::string m_defaultBrandName;
    };
}
