#pragma once

#include <cstdint>

namespace VMware::Shared::Constants
{
    // The largest message in either direction of the channel.
    inline constexpr std::uint32_t c_defaultBufferLength = 1600;
    // Writes in flight at most; bounds the copies held for the client (about 1.6 MB).
    inline constexpr std::uint32_t c_llLimitSimultaneousSendItems = 1000;
    // The channel's name; the client takes it in an 8-byte zero-filled array.
    inline constexpr const char* c_channelName = "ZaZoDAv";
}
