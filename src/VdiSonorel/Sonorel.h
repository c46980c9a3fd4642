#pragma once

// The engine's main object: the control client and its connection, the client information,
// the exit paths and the control requests. It lives on the message thread "Sonorel", which
// owns it and ends when the engine ends.

#include <cstdint>

#include "SonorelControl/SncTcpTransp.h"

namespace VdiSonorel
{
    // On the thread that is to own the object; returns once it exists.
    void CreateSonorel(const SonorelControl::SncTranspSettings& settings, std::int64_t parentPid, bool selfDestroy);
}
