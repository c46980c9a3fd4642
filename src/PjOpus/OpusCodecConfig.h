#pragma once

// The Opus options: a plain record read once from the engine's options map.

#include <cstdint>
#include <map>
#include <string>

#include <boost/optional.hpp>

namespace Utils
{
    // The key's value converted whole (int: decimal; bool: "0" or "1"); empty when the key is
    // absent. A bad text is a failed precondition in strict mode, otherwise empty.
    template <class T>
    boost::optional<T> Extract(const std::map<std::string, std::string>& options, const std::string& key, bool strict);

    template <>
    boost::optional<int> Extract<int>(const std::map<std::string, std::string>& options, const std::string& key,
                                      bool strict);
    template <>
    boost::optional<bool> Extract<bool>(const std::map<std::string, std::string>& options, const std::string& key,
                                        bool strict);
}

namespace PjOpus
{
    struct OpusCodecConfig
    {
        bool m_legacy = false;
        bool m_fecEnabled = true;    // m_fecLoss >= 0
        std::int32_t m_fecLoss = 15;
        std::int32_t m_jbWrapPreCache = 2;
        std::int32_t m_jbWrapLostN = 0;
        bool m_tracing = false;
        bool m_cbr = false;
        std::int32_t m_encBitrate = 32000;
        std::int32_t m_maxBitrate = 40000;
        std::int32_t m_fecTuneIntervalMs = 22000;
        std::int32_t m_fecTuneMinLoss = 0;
        std::int32_t m_fecTuneMaxLoss = 40;
        std::int32_t m_vbrDebugValue = -1;
        bool m_vbrOutbound = true;
        bool m_vbrInbound = true;

        // Defaults, overwritten by each key present; a malformed value is a failed precondition.
        static OpusCodecConfig Read(const std::map<std::string, std::string>& options);
    };
}
