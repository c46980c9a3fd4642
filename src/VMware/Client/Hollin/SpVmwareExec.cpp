#include "VMware/Client/Hollin/SpVmwareExec.h"

#include "AppUtils/AppConfig.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Tests/Vdi/Client/VdiTestEchoServer.h"
#include "VMware/Client/DriverCore.h"
#include "VMware/Client/LowLevelTransport.h"
#include "VdiCommon/PluginBridge/PluginBridgeEx.h"

namespace VMware::Client
{
    VMwareClientEntryPoint ChooseEntryPoint(const boost::optional<std::string>& raw)
    {
        VMwareClientEntryPoint choice(VMwareClientEntryPoint::StartVdiSonorel);
        if (!raw) return choice;
        const CvMeta::SmartEnum::RawEnumInfo& info = VMwareClientEntryPoint::StaticRawInfo();
        for (std::uint32_t i = 0; i < info.count; ++i)
        {
            if (*raw == info.names[i])
            {
                choice.SetValueIndex(i);
                break;
            }
        }
        return choice;
    }

    std::unique_ptr<Utils::IVirtualDestroy> VMwareExec()
    {
        const CvLogV2::LegacyTags& tags = CvLogV2::LegacyTags::Instance();
        const VMwareClientEntryPoint choice =
            ChooseEntryPoint(AppUtils::AppConfigInstance().RawValue("VMwareClientEntryPoint"));
        CvLogV2::GetRootLog().Add(tags.Info, "Entry: {}", choice.ToString());

        if (choice == VMwareClientEntryPoint(VMwareClientEntryPoint::StartVdiSonorel))
            return VdiCommon::RunTcpSocketTransport(&CreateChannelTransport);
        if (choice == VMwareClientEntryPoint(VMwareClientEntryPoint::VMwareEchoTest))
            return Tests::Vdi::Client::CreateEchoServerRunner([](const VdiCommon::LlEnvToCreate& env) {
                return CreateLowLevelTransport(env.thread, env.log, env.events);
            });
        // Only reachable by naming it in the configuration; the host process must go on.
        CvLogV2::GetRootLog().Add(tags.Error, "Entry {} has nothing to run", choice.ToString());
        return nullptr;
    }
}
