/*
 * Turns a map of option strings into an OpusCodecConfig. Read looks up its keys through Extract,
 * whose int and bool forms differ only in the conversion and share ExtractWith for lookup and
 * errors. Keys that Read does not ask for are ignored.
 */
#include "PjOpus/OpusCodecConfig.h"

#include <stdexcept>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        // A missing key gives none. A value that conv rejects by throwing halts when strict is set
        // and otherwise also gives none, so a lenient caller cannot tell the two apart.
        template <class T, class Conv>
        boost::optional<T> ExtractWith(const std::map<std::string, std::string>& options, const std::string& key,
                                       bool strict, Conv conv)
        {
            auto it = options.find(key);
            if (it == options.end()) return boost::none;
            try
            {
                return conv(it->second);
            }
            catch (const std::exception& e)
            {
                const std::string msg = "Exception for value '" + key + "' " + e.what();
                if (strict) ESS_HALT(msg);
                return boost::none;
            }
        }
    }

    template <>
    boost::optional<int> Extract<int>(const std::map<std::string, std::string>& options, const std::string& key,
                                      bool strict)
    {
        return ExtractWith<int>(options, key, strict, [](const std::string& s) {
            std::size_t used = 0;
            const int v = std::stoi(s, &used, 10);
            // std::stoi stops at the first character it cannot use and skips leading blanks. The
            // length check refuses "12x" (2 of 3 used), and the blank test is needed for " 12",
            // where all 3 count as used.
            if (used != s.size() || s.empty() || std::isspace(static_cast<unsigned char>(s[0])))
                throw std::invalid_argument("bad int '" + s + "'");
            return v;
        });
    }

    template <>
    boost::optional<bool> Extract<bool>(const std::map<std::string, std::string>& options, const std::string& key,
                                        bool strict)
    {
        return ExtractWith<bool>(options, key, strict, [](const std::string& s) {
            if (s == "0") return false;
            if (s == "1") return true;
            throw std::invalid_argument("bad bool '" + s + "'");
        });
    }
}

namespace PjOpus
{
    OpusCodecConfig OpusCodecConfig::Read(const std::map<std::string, std::string>& options)
    {
        OpusCodecConfig c;
        // An absent key leaves the field's default in place, while a malformed value halts because
        // strict is true.
        auto readInt = [&](const char* key, std::int32_t& field) {
            if (auto v = Utils::Extract<int>(options, key, true)) field = *v;
        };
        auto readBool = [&](const char* key, bool& field) {
            if (auto v = Utils::Extract<bool>(options, key, true)) field = *v;
        };

        readBool("legacy", c.m_legacy);
        readInt("FecLoss", c.m_fecLoss);
        readInt("JbWrapPreCache", c.m_jbWrapPreCache);
        readInt("JbWrapLostN", c.m_jbWrapLostN);
        readBool("tracing", c.m_tracing);
        readInt("FecTuneIntervalMs", c.m_fecTuneIntervalMs);
        readInt("FecTuneMinLoss", c.m_fecTuneMinLoss);
        readInt("FecTuneMaxLoss", c.m_fecTuneMaxLoss);
        readBool("CBR", c.m_cbr);
        readInt("EncBitrate", c.m_encBitrate);
        readInt("MaxBitrate", c.m_maxBitrate);
        // Derived, so it must come after FecLoss is read: a negative loss switches FEC off, while
        // 0 leaves it enabled.
        c.m_fecEnabled = c.m_fecLoss >= 0;
        readInt("VbrDebugValue", c.m_vbrDebugValue);
        readBool("VbrOutbound", c.m_vbrOutbound);
        readBool("VbrInbound", c.m_vbrInbound);
        return c;
    }
}
