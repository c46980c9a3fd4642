#include "VdiCommon/PluginBridge/PluginBridgeEx.h"

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"

namespace VdiCommon
{
    namespace
    {
        class InertHandle : public Utils::IVirtualDestroy {};
    }

    // The engine relay is not built yet; the default entry must still start harmlessly.
    std::unique_ptr<Utils::IVirtualDestroy> RunTcpSocketTransport()
    {
        CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Error,
                                  "Run TCP socket transport: the engine relay is not part of this build");
        return std::make_unique<InertHandle>();
    }
}
