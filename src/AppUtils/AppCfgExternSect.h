#pragma once

// Lets other modules add items to the registry of the settings record and reach the
// record's raw lookup.

#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "AppUtils/AppConfig.h"

namespace AppUtils
{
    class CfgExtensions
    {
    public:
        using Section = std::pair<std::string, std::vector<AppConfigItem>>;
        using SectionProvider = boost::function<Section()>;
        using RawValueFn = boost::function<boost::optional<std::string>(const std::string&)>;

        static CfgExtensions& Instance();

        void Init(const RawValueFn& fn);
        // The items of every provider, collected on the first call.
        std::vector<AppConfigItem> Items();

    private:
        CfgExtensions() = default;

        std::vector<SectionProvider> m_sections;
        boost::optional<std::vector<AppConfigItem>> m_items;
        RawValueFn m_rawValueFn;
    };
}
