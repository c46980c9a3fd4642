/*
 * Takes a snapshot of pjmedia's device list at construction and answers name queries from it. A
 * position in m_info doubles as the device id, so the queries skip unwanted entries while walking
 * the list and leave the vector itself as it is.
 */
#include "PjsAudioDev/PjAudioDevInfoList.h"

#include <cstring>

#include "ESS/Assert.h"
#include "PjShared/PjsExecApi.h"
#include "Pjsua/PjsuaCalls.h"
#include "Utils/StringUtils.h"

namespace PjsAudioDev
{
    namespace
    {
        const unsigned c_maxDevices = 64;
        // The driver name of the engine's own devices.
        const char* const c_ownDriver = "Tarsel";

        // The length is bounded by the array size, so a name that fills its array without a
        // terminator is not read past the end.
        std::wstring Text(const char* p, std::size_t capacity)
        {
            return Utils::LocaleStringToUnicode(std::string(p, ::strnlen(p, capacity)));
        }
    }

    PjAudioDevInfoList::PjAudioDevInfoList(CvLogV2::Log& log)
    {
        m_info.resize(c_maxDevices);
        const bool ok = PjShared::Helpers::PjsExecApi(
            log,
            [this]() -> int {
                // Goes in as the capacity, 64, and comes back as the number filled in: with 5
                // devices the vector shrinks to 5.
                unsigned count = static_cast<unsigned>(m_info.size());
                const pj_status_t st = Pjsua::pjsua_enum_aud_devs(m_info.data(), &count);
                m_info.resize(st == PJ_SUCCESS ? count : 0);
                return st;
            },
            L"pjsua_enum_aud_devs", false);
        if (!ok) m_info.clear();
    }

    std::wstring PjAudioDevInfoList::DeviceNameAt(unsigned index) const
    {
        ESS_ASSERT(index < m_info.size());
        return Text(m_info[index].name, sizeof(m_info[index].name));
    }

    PjAudioDevInfoList::DeviceNames PjAudioDevInfoList::GetDeviceNames() const
    {
        DeviceNames res;
        for (unsigned i = 0; i < m_info.size(); ++i)
        {
            const pjmedia_aud_dev_info& d = m_info[i];
            if (::strncmp(d.driver, c_ownDriver, sizeof(d.driver)) == 0) continue;
            const std::wstring name = DeviceNameAt(i);
            if (d.input_count != 0) res.m_input.m_names.push_back(name);
            if (d.output_count != 0) res.m_output.m_names.push_back(name);
        }
        return res;
    }

    int PjAudioDevInfoList::FindDevice(const std::wstring& name, bool capture) const
    {
        for (unsigned i = 0; i < m_info.size(); ++i)
        {
            const pjmedia_aud_dev_info& d = m_info[i];
            if ((capture ? d.input_count : d.output_count) == 0) continue;
            const std::wstring dev = Text(d.name, sizeof(d.name));
            // For driver "ALSA" and device "default", both "ALSA/default" and "default" match; a
            // bare name shared by two drivers gives the lower index.
            if (name == Text(d.driver, sizeof(d.driver)) + L"/" + dev || name == dev) return static_cast<int>(i);
        }
        return -1;
    }
}
