/*
 * Builds a JSON text that describes the program build, the operating system and the hardware.
 * ClientInfoJson gathers the values and takes two of them from the other functions: OsText, whose
 * result is kept for the process, and CpuArchName, which turns the numeric architecture into a
 * name.
 */
#include "VdiSonorel/ClientInfo.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/AppBuildInfo.h"
#include "WinEmu/HardwareInfo.h"
#include "WinEmu/OsVersion.h"
#include "Utils/SimpleJson.h"
#include "Utils/StringUtils.h"

namespace VdiSonorel
{
    std::string CpuArchName(std::int32_t code)
    {
        switch (code)
        {
        case 1: return "AMD64";
        case 2: return "ARM";
        case 3: return "ARM64";
        // Code 4 is what the record holds for a system that calls itself "x64": that is the
        // same architecture as AMD64, not Itanium.
        case 4: return "AMD64";
        case 5: return "i386";
        // An unlisted code stays readable in the result: 7 gives "Unknown(7)".
        default: return "Unknown(" + std::to_string(code) + ")";
        }
    }

    const std::wstring& OsText()
    {
        // A function-local static is initialised once even when several threads arrive together,
        // and it outlives the call, so returning a reference to it is valid.
        static const std::wstring text = [] {
            const Platform::OsVersionReader os = Platform::GetOsVersion();
            return fmt::format(L"Name: {}\nNameFull: {}\nVersion: {}.{}", os.m_shortName, os.m_fullName,
                               os.VersionText(), os.m_build);
        }();
        return text;
    }

    std::wstring ClientInfoJson()
    {
        const AppUtils::AppBuildInfo build;
        const Platform::OsVersionReader os = Platform::GetOsVersion();

        Utils::JsonObject json;
        json.Add(L"version", std::int64_t{8});
        json.Add(L"appVer", Utils::Utf8ToUnicode(build.FullVersion()));
        json.Add(L"osType", std::int64_t{os.m_osType});
        json.Add(L"os", OsText());
        json.Add(L"cpuArch", Utils::Utf8ToUnicode(CpuArchName(os.m_architecture)));
        json.Add(L"processor", Win32::GetProcessorInfo());
        json.Add(L"memory", Win32::GetMemoryInfo());
        json.Add(L"build", Utils::Utf8ToUnicode(build.ToString(false)));
        // The dump is indented by 4 and converted from UTF-8 to the wide text that is returned.
        return Utils::Utf8ToUnicode(json.Object().dump(4));
    }
}
