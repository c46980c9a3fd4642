#pragma once

// The engine's self-description sent to the controller when the connection comes up.

#include <cstdint>
#include <string>

namespace VdiSonorel
{
    // Architecture name of an architecture code of the OS version record.
    std::string CpuArchName(std::int32_t code);
    // "Name: …\nNameFull: …\nVersion: …"; worked out once per process.
    const std::wstring& OsText();
    // The ClientInfo JSON text, pretty-printed, members in their fixed order.
    std::wstring ClientInfoJson();
}
