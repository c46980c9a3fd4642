#pragma once

#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "CvMeta/CvMetaEnum.h"
#include "Utils/IBasicInterface.h"

namespace VMware::Client
{
    // What the plug-in runs after the driver start ("VMwareClientEntryPoint").
    CVMETA_SMART_ENUM(VMwareClientEntryPoint, Undefined, VMwareEchoTest, StartVdiSonorel);

    // The choice for a raw configuration text: the value whose name equals it exactly, else the
    // default StartVdiSonorel.
    VMwareClientEntryPoint ChooseEntryPoint(const boost::optional<std::string>& raw);

    // Reads the entry choice from the configuration and runs it; destroying the result stops
    // what it runs. Null when the choice names nothing to run.
    std::unique_ptr<Utils::IVirtualDestroy> VMwareExec();
}
