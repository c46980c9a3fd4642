#pragma once

// The typed settings record of the process, read once from "config.ini" and never changed
// afterwards. Every option is a public member read through Value(); lines of the file that
// are no option can be asked for by name (RawValue).

#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "AppUtils/AppConfigOptions.h"
#include "AppUtils/AppConfigTextForms.h"
#include "ESS/Assert.h"
#include "Platform/Mutex.h"
#include "Utils/ThreadSync.h"

namespace Utils
{
    class QtIniFile;
}

namespace AppUtils
{
    // One entry of the registry: where an option lives in the file and how its value is
    // read from and shown as text.
    struct AppConfigItem
    {
        std::string m_name;
        std::string m_key;
        std::string m_help;
        boost::function<std::string()> m_toText;
        boost::function<void(const std::string&)> m_fromText;
        // The value must not reach a log in clear text (passwords, tokens).
        bool m_secret = false;
    };

    // What the loader does with a file it cannot use.
    enum class AppConfigErrorMode
    {
        // The error leaves the constructor: start-up ends with it.
        Raise,
        // The error is logged and loading goes on: a value that does not convert leaves its
        // option at the default, a file that does not read or parse gives all defaults. For
        // code that runs inside another program's process (the plug-in), where ending the
        // process would end the host.
        LogAndUseDefaults,
    };

    struct AppConfigParams
    {
        std::wstring m_configFile;
        boost::filesystem::path m_appDir;
        bool m_configFileRequired = false;
        AppConfigErrorMode m_errorMode = AppConfigErrorMode::Raise;
    };

    // Member name to file key: "m_aecType" -> "AecType"; names without "m_" are their key.
    std::string OptionKey(const std::string& name);
    bool AllNamesAreUnique(const std::vector<AppConfigItem>& items);
    // ":/brand;:/;./" (the last entry "../Resources/" on a platform of another kind).
    std::string DefaultResourcesPaths();
    // Whether an option holds a secret that the log must not show.
    bool IsSecretOption(const std::string& name);

    class AppConfig
    {
    public:
        template <class T>
        class Option
        {
        public:
            const T& Value() const
            {
                ESS_ASSERT(m_value && "Option value is empty");
                return *m_value;
            }

        private:
            friend class AppConfig;
            boost::shared_ptr<T> m_value;
        };

        explicit AppConfig(const AppConfigParams& params);
        ~AppConfig();
        AppConfig(const AppConfig&) = delete;
        AppConfig& operator=(const AppConfig&) = delete;

        // The unchanged text of the file line named exactly `key`, or none.
        boost::optional<std::string> RawValue(const std::string& key) const;

        // The registry, in registration order.
        const std::vector<AppConfigItem>& Items() const { return m_options; }

    private:
        template <class T>
        void AddOption(Option<T>& option, const std::type_identity_t<T>& def, const std::string& name,
                       const std::string& help);
        void LoadValues(AppConfigErrorMode mode);

        std::unique_ptr<Utils::QtIniFile> m_iniFile;
        std::vector<AppConfigItem> m_options;
        boost::shared_ptr<Utils::Mutexed<std::set<std::string>, Platform::MutexRecursive>> m_rawKeys;

    public:
#define APPUTILS_CONFIG_MEMBER(type, name, def, help) Option<type> name;
        APPUTILS_CONFIG_OPTIONS(APPUTILS_CONFIG_MEMBER)
#undef APPUTILS_CONFIG_MEMBER
    };

    // The process-wide record: made once by AppConfigInstanceSet, read from anywhere after.
    AppConfig& AppConfigInstanceSet(const AppConfigParams& params);
    const AppConfig& AppConfigInstance();
    bool AppConfigInstanceInitialized();
}
