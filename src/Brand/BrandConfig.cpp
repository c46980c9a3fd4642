#include "Brand/BrandConfig.h"

#include <mutex>

#include <QString>

#include "ESS/Assert.h"
#include "Utils/DebugLogFile.h"
#include "Utils/IniFile.h"
#include "Utils/JsonNode.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"

namespace Brand
{
    namespace
    {
        // The product line's fax printer driver, when [Common] names none.
        const char* const c_defaultPrinterDriverName = "Sonorel Fax Printer";

        [[noreturn]] void Fail(const std::wstring& text)
        {
            ESS_THROW_MSG(BrandError, text);
        }

        std::string ItemOr(const Utils::IniFileSection& s, const char* key, const std::string& def)
        {
            const Utils::IniFileItem* p = s.FindItem(key);
            return (p != nullptr) ? p->Value() : def;
        }

        std::wstring JsonText(const Utils::JsonNode& member, const wchar_t* key)
        {
            Utils::JsonNode::Ptr p = member.FindByPath(key);
            return p ? p->AsString() : std::wstring();
        }
    }

    void BrandPublish::Load(const Utils::IniFile& file)
    {
        const Utils::IniFileSection& s = file.GetSection("Publish");
        m_publishTo = s.GetItem("PublishTo").Value();
        m_publishToPort = LexicalCastImpl<unsigned int>(s.GetItem("PublishToPort").Value());
    }

    void BrandFeatures::Load(const Utils::IniFile& file)
    {
        const Utils::IniFileSection& s = file.GetSection("Features");
        for (unsigned int i = 0; i < s.Count(); ++i)
        {
            const Utils::IniFileItem& item = s[i];
            if (item.Name() == "DefaultRingtone" || item.Name() == "DefaultVideoProvider") continue;
            m_features[FileTextToUnicode(item.Name())] = item.AsBool();
        }
        m_defaultRingtone = s.GetItem("DefaultRingtone").Value();
        m_defaultVideoProvider = s.GetItem("DefaultVideoProvider").Value();
    }

    void BrandCommon::Load(const Utils::IniFile& file, const SubstFn& subst)
    {
        const Utils::IniFileSection& s = file.GetSection("Common");
        AppPath = FileTextToUnicode(ItemOr(s, "AppPath", ""));
        if (AppPath.empty()) AppPath = subst(L"<ProgramAlias>");
        AppDataPath = FileTextToUnicode(ItemOr(s, "AppDataPath", ""));
        if (AppDataPath.empty()) AppDataPath = AppPath;

        AnalyticsId = ItemOr(s, "AnalyticsId", "");
        DefaultBrandId = ItemOr(s, "DefaultBrandId", "");
        InitialCallingCode = ItemOr(s, "InitialCallingCode", "1");
        GAuthData = ItemOr(s, "GAuthData", "");
        PrinterDriverName = ItemOr(s, "PrinterDriverName", c_defaultPrinterDriverName);
        JabraAppKey = ItemOr(s, "JabraAppKey", "");
        JabraAppGuid = ItemOr(s, "JabraAppGuid", "");
        if (AnalyticsId.empty()) Fail(L"AnalyticsId for branding is not set");

        const bool win = GetPlatformKind() == BrandPlatformKind::Windows;
        m_clientId = ItemOr(s, win ? "ClientIdWin" : "ClientIdMac", "");
        m_clientSecret = ItemOr(s, win ? "ClientSecretWin" : "ClientSecretMac", "");
        if (m_clientId.empty()) Fail(L"!m_clientId.empty()");
        if (m_clientSecret.empty()) Fail(L"!m_clientSecret.empty()");
    }

    BrandConfig::BrandConfig(const std::wstring& brandIniPath)
        : m_baseSubst(std::make_unique<BrandSubst>()), m_subst(std::make_unique<BrandSubst>())
    {
        LoadValues(brandIniPath);
    }

    BrandConfig::~BrandConfig() = default;

    void BrandConfig::LoadValues(const std::wstring& brandIniPath)
    {
        if (brandIniPath.empty()) Fail(L"!brandIniPath.empty()");
        std::unique_ptr<Utils::QtIniFile> file = Utils::QtIniFile::Load(
            QString::fromStdWString(brandIniPath), Utils::IniFile::ParseOptions::Brand(), "Windows-1251");
        // Only the path: the file holds client secrets and keys.
        Utils::DebugLogFile::Write(L"Brand path: " + brandIniPath, true);

        m_baseSubst->Load(*file);
        m_publish.Load(*file);
        m_features.Load(*file);
        m_zoom = LoadExternalApp(*file, "Zoom");
        m_cvv = LoadExternalApp(*file, "CVV");
        m_brue = LoadExternalApp(*file, "Brue");
        m_quellix = LoadExternalApp(*file, "Quellix");
        m_common.Load(*file, SubstFunction());
        LoadLanguages(*file);
        {
            std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
            m_brandItems.Load(*file);
            UpdateSubst();
        }
        const Utils::IniFileSection& brands = file->GetSection("Brands");
        m_feedbackUri = Utils::Utf8ToUnicode(brands.GetItem("FeedbackUri").Value());
        m_tollsenGuideLink = Utils::Utf8ToUnicode(brands.GetItem("TollsenGuideLink").Value());
    }

    ExternalApps BrandConfig::LoadExternalApp(const Utils::IniFile& file, const std::string& section)
    {
        ExternalApps apps;
        const Utils::IniFileSection* pSection = file.FindSection(section);
        if (pSection == nullptr) return apps;
        const Utils::IniFileItem* pData = pSection->FindItem("Data");
        if (pData == nullptr || pData->Value().empty()) return apps;

        Utils::JsonNode root(Utils::Utf8ToUnicode(pData->Value()));
        const BrandPlatformKind kind = GetPlatformKind();
        for (const Utils::JsonNode::Ptr& member : root.Children())
        {
            BrandExternalApp app;
            app.m_section = section;
            app.m_openUrl = JsonText(*member, L"OpenURL");
            app.m_clientId = Utils::UnicodeToUtf8(JsonText(*member, L"ClientId"));
            if (kind == BrandPlatformKind::Windows)
            {
                app.m_url = JsonText(*member, L"URLWin");
                app.m_appPath = JsonText(*member, L"WinAppPath");
                app.m_appPathSecondary = JsonText(*member, L"WinAppPathSecondary");
            }
            else
            {
                app.m_url = JsonText(*member, L"URLMac");
                app.m_appPath = JsonText(*member, L"MacAppName");
            }
            apps[member->Name()] = app;
        }
        return apps;
    }

    void BrandConfig::LoadLanguages(const Utils::IniFile& file)
    {
        const Utils::IniFileSection& brands = file.GetSection("Brands");
        m_brandItems.SetCommonLanguages(BrandLanguages(brands.GetItem("LngList").Value()));
    }

    void BrandConfig::UpdateSubst()
    {
        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        *m_subst = *m_baseSubst;
        const BrandItem* pCur = m_brandItems.Current();
        if (pCur == nullptr) return;
        for (const auto& [key, field] : BrandItem::UrlItems())
            m_subst->AddSubst(FileTextToUnicode(key), FileTextToUnicode(pCur->*field), false);
        m_subst->AddSubst(std::wstring(L"BrandId"), std::to_wstring(pCur->BrandId), false);
    }

    const ExternalApps& BrandConfig::ExternalAppsOf(const std::string& section) const
    {
        if (section == "Zoom") return m_zoom;
        if (section == "CVV") return m_cvv;
        if (section == "Brue") return m_brue;
        ESS_ASSERT(section == "Quellix");
        return m_quellix;
    }

    IBrandConfig::SubstFn BrandConfig::SubstFunction()
    {
        BrandSubst* pSubst = m_subst.get();
        Platform::MutexRecursive* pMutex = &m_mutex;
        return [pSubst, pMutex](const std::wstring& text) {
            return pSubst->SubstLocked(*pMutex, text, BrandSubst::Filter());
        };
    }

    IBrandConfig::SubstWithFilterFn BrandConfig::SubstFunctionWithFilter()
    {
        BrandSubst* pSubst = m_subst.get();
        Platform::MutexRecursive* pMutex = &m_mutex;
        return [pSubst, pMutex](const std::wstring& text, const BrandSubst::Filter& filter) {
            return pSubst->SubstLocked(*pMutex, text, filter);
        };
    }

    const BrandItem& BrandConfig::GetBrandByName(const std::string& name) const
    {
        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        return m_brandItems.GetBrand(name);
    }

    const BrandItem& BrandConfig::GetBrand() const
    {
        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        const BrandItem* pCur = m_brandItems.Current();
        if (pCur == nullptr) Fail(L"Current brand is not set.");
        return *pCur;
    }

    const BrandItem& BrandConfig::GetBrandByCountry(const std::string& country) const
    {
        std::lock_guard<Platform::MutexRecursive> lock(m_mutex);
        return m_brandItems.GetBrandByCountry(country);
    }
}
