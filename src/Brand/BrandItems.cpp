#include "Brand/BrandItems.h"

#include <boost/make_shared.hpp>

#include "ESS/Assert.h"
#include "Utils/IniFile.h"
#include "Utils/JsonNode.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace Brand
{
    namespace
    {
        [[noreturn]] void Fail(const std::wstring& text)
        {
            ESS_THROW_MSG(BrandError, text);
        }
    }

    BrandLanguages::BrandLanguages(const std::string& json)
    {
        Utils::JsonNode root(Utils::AsciiToUnicode(json));
        const Utils::JsonNode& languages = root[L"languages"];
        m_default = root[L"default"].AsString();
        if (languages.Size() < 1) Fail(L"No language in node `languages`");
        bool defaultFound = false;
        for (const Utils::JsonNode::Ptr& entry : languages.Children())
        {
            BrandLanguage lang;
            lang.m_name = (*entry)[L"name"].AsString();
            const std::wstring code = (*entry)[L"code"].AsString();
            lang.m_layout = (*entry)[L"layout"].AsString();
            if (code == m_default) defaultFound = true;
            m_languages.emplace(code, lang);  // the first entry of a code wins
        }
        if (!defaultFound) Fail(L"invalid default data in node `languages`");
        if (m_default.empty()) Fail(L"default code not found in node `languages`");
    }

    const BrandItem::UrlTable& BrandItem::UrlItems()
    {
        static const UrlTable table{
            {"URLCtaJsonUpdate", &BrandItem::URLCtaJsonUpdate}, {"URLForgotPassword", &BrandItem::URLForgotPassword},
            {"URLPlatformServer", &BrandItem::URLPlatformServer}, {"URLSupport", &BrandItem::URLSupport},
            {"URLUpdateServer", &BrandItem::URLUpdateServer},   {"URLUserGuide", &BrandItem::URLUserGuide},
        };
        return table;
    }

    const Utils::IniFileItem* BrandItem::GetBrandItem(const Utils::IniFile& file, const std::string& brand,
                                                      const std::string& key)
    {
        if (const Utils::IniFileSection* pOwn = file.FindSection(brand))
            if (const Utils::IniFileItem* pItem = pOwn->FindItem(key)) return pItem;
        if (const Utils::IniFileItem* pItem = file.GetSection("Brands").FindItem(key)) return pItem;
        Fail(Utils::LocaleStringToUnicode("Brand item not found: " + key));
    }

    void BrandItem::Load(const Utils::IniFile& file, const std::string& brandName, unsigned int commonLangCount)
    {
        auto text = [&](const char* key) { return GetBrandItem(file, brandName, key)->Value(); };
        auto flag = [&](const char* key) { return GetBrandItem(file, brandName, key)->AsBool(); };

        name = brandName;
        URIScheme = text("URIScheme");
        SyncLanguages = flag("SyncLanguages");
        ServiceWebUserSettings = text("ServiceWebUserSettings");
        ServiceWebPhoneSystem = text("ServiceWebPhoneSystem");
        HasOldFaxTemplates = flag("HasOldFaxTemplates");
        EmergencyAlert = flag("EmergencyAlert");
        CountryName = text("CountryName");
        DefaultBrand = text("DefaultBrand");
        DataCollectionEnabled = flag("DataCollectionEnabled");
        DataCollectionPath = text("DataCollectionPath");
        m_languages = BrandLanguages(text("LngList"));
        if (m_languages.Languages().size() > commonLangCount)
            Fail(L"Region langList must be subarray of common langList");
        BrandId = static_cast<std::int32_t>(LexicalCastImpl<long>(text("BrandId")));
        RedirectUri = text("RedirectUri");
        CVAppAvailable = flag("CVAppAvailable");
        for (const auto& [key, field] : UrlItems()) this->*field = text(key.c_str());
    }

    void BrandItems::Load(const Utils::IniFile& file)
    {
        m_pCurBrand = nullptr;
        m_brands.clear();
        m_names.clear();

        const Utils::IniFileSection& brands = file.GetSection("Brands");
        m_defaultBrandName = brands.GetItem("DefaultBrand").Value();
        if (m_defaultBrandName.empty()) Fail(L"!m_defaultBrandName.empty()");

        Utils::Split(m_names, brands.GetItem("Brands").Value(), ";");
        if (m_names.empty()) Fail(L"No brands were specified.");

        const unsigned int commonCount = static_cast<unsigned int>(m_commonLanguages.Languages().size());
        for (const std::string& name : m_names)
        {
            auto item = boost::make_shared<BrandItem>();
            item->Load(file, name, commonCount);
            m_brands[name] = item;
        }
        Set(m_names.front());
    }

    void BrandItems::Set(const std::string& name)
    {
        auto it = m_brands.find(name);
        if (it == m_brands.end()) Fail(Utils::LocaleStringToUnicode("Brand not found in brands: " + name));
        m_pCurBrand = it->second.get();
        if (m_pCurBrand == nullptr) Fail(L"m_pCurBrand != 0");
    }

    const BrandItem& BrandItems::GetBrand(const std::string& name) const
    {
        auto it = m_brands.find(name);
        if (it == m_brands.end()) Fail(Utils::LocaleStringToUnicode("Brand not found in brands: " + name));
        if (it->second.get() == nullptr) Fail(L"it->second.get() != 0");
        return *it->second;
    }

    const BrandItem& BrandItems::GetBrandByCountry(const std::string& country) const
    {
        const BrandItem* pFound = nullptr;
        for (const auto& [name, item] : m_brands)
            if (item && item->CountryName == country) pFound = item.get();
        return pFound != nullptr ? *pFound : GetBrand(m_defaultBrandName);
    }
}
