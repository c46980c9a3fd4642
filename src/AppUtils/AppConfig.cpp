#include "AppUtils/AppConfig.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <QString>

#include "AppUtils/AppCfgExternSect.h"
#include "AppUtils/AppConfigLog.h"
#include "Platform/OsType.h"
#include "Utils/ExeName.h"
#include "Utils/IniFile.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        const char* const c_configCodec = "Windows-1251";

        const char* const c_secretOptions[] = {"m_platformPassword", "m_sipProxyPassword",
                                               "m_staticGoogleRefreshToken"};

        boost::filesystem::path ConfigPath(const AppConfigParams& params)
        {
            if (params.m_configFile.empty()) return params.m_appDir / "config.ini";
            boost::filesystem::path file(params.m_configFile);
            if (file.is_absolute()) return file;
            boost::filesystem::path exe(Utils::ExeName::Instance().Path());
            return exe.parent_path() / file;
        }

        // The parsed file, or null when there is none at the chosen path.
        std::unique_ptr<Utils::QtIniFile> CreateIniFile(const AppConfigParams& params)
        {
            const boost::filesystem::path path = ConfigPath(params);
            boost::system::error_code ec;
            const boost::filesystem::file_status st = boost::filesystem::status(path, ec);
            if (ec || st.type() == boost::filesystem::status_error || st.type() == boost::filesystem::file_not_found)
            {
                if (params.m_configFileRequired && !params.m_configFile.empty())
                {
                    std::wstring text = L"Failed to load custom config: " + path.wstring() + L" (" +
                                        Utils::LocaleStringToUnicode(ec.message()) + L")";
                    ESS::AssertionFailed(text, ESS_HERE, true);
                }
                return nullptr;
            }
            return Utils::QtIniFile::Load(QString::fromStdWString(path.wstring()),
                                          Utils::IniFile::ParseOptions::Config(), c_configCodec);
        }

        // The first section's item of exactly that name.
        const Utils::IniFileItem* FindItem(const Utils::QtIniFile* pFile, const std::string& name)
        {
            if (pFile == nullptr || pFile->SectionCount() == 0) return nullptr;
            return (*pFile)[0].FindItem(name);
        }
    }

    std::string OptionKey(const std::string& name)
    {
        if (name.size() > 2 && name.compare(0, 2, "m_") == 0)
            return Utils::StringUpCase(name.substr(2, 1)) + name.substr(3);
        return name;
    }

    bool AllNamesAreUnique(const std::vector<AppConfigItem>& items)
    {
        std::vector<const AppConfigItem*> sorted;
        sorted.reserve(items.size());
        for (const AppConfigItem& item : items) sorted.push_back(&item);
        std::sort(sorted.begin(), sorted.end(),
                  [](const AppConfigItem* a, const AppConfigItem* b) { return a->m_name < b->m_name; });
        return std::adjacent_find(sorted.begin(), sorted.end(), [](const AppConfigItem* a, const AppConfigItem* b) {
                   return a->m_name == b->m_name;
               }) == sorted.end();
    }

    std::string DefaultResourcesPaths()
    {
        const char* pThird = (Platform::GetOsType() == 0) ? "./" : "../Resources/";
        return std::string(":/brand") + ";" + ":/" + ";" + pThird;
    }

    bool IsSecretOption(const std::string& name)
    {
        return std::find(std::begin(c_secretOptions), std::end(c_secretOptions), name) != std::end(c_secretOptions);
    }

    template <class T>
    void AppConfig::AddOption(Option<T>& option, const std::type_identity_t<T>& def, const std::string& name,
                              const std::string& help)
    {
        boost::shared_ptr<T> value = boost::make_shared<T>(def);
        option.m_value = value;

        AppConfigItem item;
        item.m_name = name;
        item.m_key = OptionKey(name);
        item.m_help = help;
        item.m_secret = IsSecretOption(name);
        item.m_toText = [value]() { return OptionToText(*value); };
        // The whole text converts before the value changes.
        item.m_fromText = [value](const std::string& text) { *value = OptionFromTextT<T>(text); };
        m_options.push_back(std::move(item));
    }

    AppConfig::AppConfig(const AppConfigParams& params)
        : m_rawKeys(boost::make_shared<Utils::Mutexed<std::set<std::string>, Platform::MutexRecursive>>())
    {
        m_options.reserve(250);
#define APPUTILS_CONFIG_REGISTER(type, name, def, help) AddOption(name, def, #name, help);
        APPUTILS_CONFIG_OPTIONS(APPUTILS_CONFIG_REGISTER)
#undef APPUTILS_CONFIG_REGISTER

        if (params.m_errorMode == AppConfigErrorMode::Raise)
        {
            m_iniFile = CreateIniFile(params);
        }
        else
        {
            try
            {
                m_iniFile = CreateIniFile(params);
            }
            catch (const ESS::Exception& e)
            {
                // Nothing of a file that does not read or parse is used: all defaults.
                ConfigLog().Add(CvLogV2::LegacyTags::Instance().Error,
                                L"config.ini not used, running on defaults: {}", e.Message());
            }
        }

        for (const AppConfigItem& item : CfgExtensions::Instance().Items()) m_options.push_back(item);
        ESS_ASSERT(AllNamesAreUnique(m_options));

        LoadValues(params.m_errorMode);
    }

    AppConfig::~AppConfig() = default;

    void AppConfig::LoadValues(AppConfigErrorMode mode)
    {
        if (m_iniFile == nullptr || m_iniFile->SectionCount() == 0) return;
        for (const AppConfigItem& item : m_options)
        {
            const Utils::IniFileItem* pItem = FindItem(m_iniFile.get(), item.m_key);
            if (pItem == nullptr) continue;
            if (mode == AppConfigErrorMode::Raise)
            {
                item.m_fromText(pItem->Value());
            }
            else
            {
                try
                {
                    item.m_fromText(pItem->Value());
                }
                catch (const ESS::Exception& e)
                {
                    // A secret's error text could quote the secret. Lines count from 1 for the reader.
                    std::wstring reason = item.m_secret ? std::wstring(L"value does not convert") : e.Message();
                    ConfigLog().Add(CvLogV2::LegacyTags::Instance().Error,
                                    "config.ini: bad value of {} (line {}), the default {} stays: {}", item.m_key,
                                    pItem->Line() + 1, item.m_secret ? std::string("(hidden)") : item.m_toText(),
                                    Utils::UnicodeToLocaleString(reason));
                    continue;
                }
            }
            // Secrets are named as set, never shown.
            if (item.m_secret)
                ConfigLog().Add(ConfigTag(), "config.ini: {} is set", item.m_key);
            else
                ConfigLog().Add(ConfigTag(), "config.ini: {} = {}", item.m_key, item.m_toText());
        }
    }

    boost::optional<std::string> AppConfig::RawValue(const std::string& key) const
    {
        {
            auto keys = m_rawKeys->Lock();
            keys->insert(key);
        }
        const Utils::IniFileItem* pItem = FindItem(m_iniFile.get(), key);
        if (pItem == nullptr) return boost::none;
        return pItem->Value();
    }

    // ---------------------------------------------------------------------------------------

    namespace
    {
        AppConfig* g_pCfg = 0;
    }

    AppConfig& AppConfigInstanceSet(const AppConfigParams& params)
    {
        ESS_ASSERT(g_pCfg == 0);
        auto cfg = std::make_unique<AppConfig>(params);
        // Bound only once the record exists for good: a record that failed to build must not
        // stay reachable through the extensions.
        AppConfig* pCfg = cfg.get();
        CfgExtensions::Instance().Init([pCfg](const std::string& key) { return pCfg->RawValue(key); });
        g_pCfg = cfg.release();
        return *g_pCfg;
    }

    const AppConfig& AppConfigInstance()
    {
        ESS_ASSERT(g_pCfg != 0);
        return *g_pCfg;
    }

    bool AppConfigInstanceInitialized()
    {
        return g_pCfg != 0;
    }
}
