/*
 * Assembles the client's channel transport: the adapter gets the thread, log and event sink, plus
 * a factory for its lower layer. That factory passes on what the adapter supplies, so low-level
 * events go to the adapter, not straight to `events`.
 */
#include "VMware/Client/DriverCore.h"

#include "VMware/Client/LowLevelTransport.h"
#include "VdiCommon/SncAdapter.h"

namespace VMware::Client
{
    std::unique_ptr<SonorelControl::ISncTransp> CreateChannelTransport(iCore::MsgThread& thread, CvLogV2::Log& parentLog,
                                                                       SonorelControl::ISncTranspEvents& events)
    {
        VdiCommon::SncAdapterEnv env{thread, parentLog, false, &events,
                                     [](const VdiCommon::LlEnvToCreate& ll) {
                                         return CreateLowLevelTransport(ll.thread, ll.log, ll.events);
                                     }};
        return VdiCommon::CreateSncAdapter(env);
    }
}
