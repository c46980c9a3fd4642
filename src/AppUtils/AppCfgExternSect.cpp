#include "AppUtils/AppCfgExternSect.h"

namespace AppUtils
{
    CfgExtensions& CfgExtensions::Instance()
    {
        static CfgExtensions instance;
        return instance;
    }

    void CfgExtensions::Init(const RawValueFn& fn)
    {
        ESS_ASSERT(fn && !m_rawValueFn);
        m_rawValueFn = fn;
    }

    std::vector<AppConfigItem> CfgExtensions::Items()
    {
        if (!m_items)
        {
            std::vector<AppConfigItem> items;
            for (const SectionProvider& provider : m_sections)
            {
                Section section = provider();
                items.insert(items.end(), section.second.begin(), section.second.end());
            }
            m_items = std::move(items);
        }
        return *m_items;
    }
}
