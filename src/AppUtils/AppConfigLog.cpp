#include "AppUtils/AppConfigLog.h"

namespace AppUtils
{
    namespace
    {
        class TagAppConfig : public CvLogV2::UserTag
        {
        };
    }

    const CvLogV2::Tag& ConfigTag()
    {
        static TagAppConfig tag;
        return tag;
    }

    CvLogV2::Log& ConfigLog()
    {
        return CvLogV2::GetRootLog();
    }
}
