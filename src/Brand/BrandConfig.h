#pragma once

// The brand configuration, read once from "brand.ini" and read-only afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "Brand/BrandItems.h"
#include "Brand/BrandSubst.h"
#include "Platform/Mutex.h"
#include "Utils/IBasicInterface.h"

namespace Utils
{
    class IniFile;
}

namespace Brand
{
    struct BrandPublish
    {
        std::string m_publishTo;
        std::uint32_t m_publishToPort = 5080;

        void Load(const Utils::IniFile& file);
    };

    struct BrandFeatures
    {
        std::map<std::wstring, bool> m_features;
        std::string m_defaultRingtone;
        std::string m_defaultVideoProvider;

        void Load(const Utils::IniFile& file);
    };

    struct BrandExternalApp
    {
        std::string m_section;
        std::wstring m_appPath;
        std::wstring m_appPathSecondary;
        std::wstring m_url;
        std::wstring m_openUrl;
        std::string m_clientId;
    };

    using ExternalApps = std::map<std::wstring, BrandExternalApp>;

    struct BrandCommon
    {
        std::wstring AppPath;
        std::wstring AppDataPath;
        std::string AnalyticsId;
        std::string DefaultBrandId;
        std::string InitialCallingCode = "1";
        std::string GAuthData;
        std::string PrinterDriverName;
        std::string JabraAppKey;
        std::string JabraAppGuid;
        std::string m_clientId;
        std::string m_clientSecret;

        using SubstFn = boost::function<std::wstring(const std::wstring&)>;
        void Load(const Utils::IniFile& file, const SubstFn& subst);
    };

    class IBrandConfig : public Utils::IBasicInterface
    {
    public:
        using SubstFn = boost::function<std::wstring(const std::wstring&)>;
        using SubstWithFilterFn = boost::function<std::wstring(const std::wstring&, const BrandSubst::Filter&)>;

        virtual SubstFn SubstFunction() = 0;
        virtual SubstWithFilterFn SubstFunctionWithFilter() = 0;
        virtual const BrandCommon& GetCommon() const = 0;
        virtual const BrandItem& GetBrandByName(const std::string& name) const = 0;
        virtual const BrandItem& GetBrand() const = 0;
        virtual const BrandItem& GetBrandByCountry(const std::string& country) const = 0;
    };

    class BrandConfig : public IBrandConfig, boost::noncopyable
    {
    public:
        // Loads the file at once; raises on any error of the file, leaving no object.
        explicit BrandConfig(const std::wstring& brandIniPath);
        ~BrandConfig() override;

        SubstFn SubstFunction() override;
        SubstWithFilterFn SubstFunctionWithFilter() override;
        const BrandCommon& GetCommon() const override { return m_common; }
        const BrandItem& GetBrandByName(const std::string& name) const override;
        const BrandItem& GetBrand() const override;
        const BrandItem& GetBrandByCountry(const std::string& country) const override;

        // Read access to what the interface does not offer.
        const BrandPublish& Publish() const { return m_publish; }
        const BrandFeatures& Features() const { return m_features; }
        const ExternalApps& ExternalAppsOf(const std::string& section) const;
        const std::wstring& FeedbackUri() const { return m_feedbackUri; }
        const std::wstring& TollsenGuideLink() const { return m_tollsenGuideLink; }
        const BrandSubst& WorkingSubst() const { return *m_subst; }
        const BrandSubst& BaseSubst() const { return *m_baseSubst; }

    private:
        void LoadValues(const std::wstring& brandIniPath);
        static ExternalApps LoadExternalApp(const Utils::IniFile& file, const std::string& section);
        void LoadLanguages(const Utils::IniFile& file);
        void UpdateSubst();

        std::unique_ptr<BrandSubst> m_baseSubst;
        std::unique_ptr<BrandSubst> m_subst;
        BrandPublish m_publish;
        BrandFeatures m_features;
        ExternalApps m_zoom;
        ExternalApps m_cvv;
        ExternalApps m_brue;
        ExternalApps m_quellix;
        BrandCommon m_common;
        std::wstring m_feedbackUri;
        std::wstring m_tollsenGuideLink;
        mutable Platform::MutexRecursive m_mutex;
        BrandItems m_brandItems;
    };
}
