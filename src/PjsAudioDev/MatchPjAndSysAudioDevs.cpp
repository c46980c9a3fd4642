/*
 * Ties pjmedia device names to the names shown to users, for one direction at a time, and answers
 * lookups both ways. BuildAudioDevListFrom walks pjmedia's names, tests them against the system's
 * devices with IsSameName and adds those that ended up with a non-empty user name. The pjmedia
 * name is the key and must be unique. Positions in m_entries serve as indexes, m_defaultIndex
 * among them, so entries are appended and not reordered. The Resolve methods and GetDefaultPjName
 * assert that there is something to return, so a caller has to know that the name exists or the
 * list is filled.
 */
#include "PjsAudioDev/MatchPjAndSysAudioDevs.h"

#include <algorithm>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "PjsAudioDev/PjAudioDevInfoList.h"
#include "Utils/StringUtils.h"

namespace PjsAudioDev
{
    namespace MatchPjAndSysAudioDevs
    {
        namespace
        {
            const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

            std::wstring Join(const std::vector<std::wstring>& v, const std::wstring& sep)
            {
                std::wstring s;
                // The separator goes before every item but the first: "a" and "b" with "," give
                // "a,b", and an empty vector gives an empty string.
                for (std::size_t i = 0; i < v.size(); ++i)
                    s += (i ? sep : L"") + v[i];
                return s;
            }
        }

        void AudioDevList::Add(const std::wstring& pjName, const std::wstring& uiName, bool isDefault)
        {
            ESS_ASSERT(!Exist(pjName));
            m_entries.push_back({pjName, uiName});
            // The entry has just been appended, so its index is the new size less one: a default
            // added third gets index 2.
            if (isDefault) m_defaultIndex = static_cast<std::int32_t>(m_entries.size() - 1);
        }

        int AudioDevList::Find(const std::wstring& pjName) const
        {
            for (std::size_t i = 0; i < m_entries.size(); ++i)
                if (m_entries[i].m_pjName == pjName) return static_cast<int>(i);
            return -1;
        }

        // User names are not checked for uniqueness: two pjmedia devices that fit the same system
        // device share its name, and the one added first is found.
        int AudioDevList::FindByUiName(const std::wstring& uiName) const
        {
            for (std::size_t i = 0; i < m_entries.size(); ++i)
                if (m_entries[i].m_uiName == uiName) return static_cast<int>(i);
            return -1;
        }

        AudioDevList::Entry AudioDevList::GetDefault() const
        {
            if (m_entries.empty()) return {};
            // m_defaultIndex stays -1 until an entry is added as default.
            return m_entries[m_defaultIndex >= 0 ? m_defaultIndex : 0];
        }

        std::wstring AudioDevList::GetDefaultPjName() const
        {
            ESS_ASSERT(!IsEmpty());
            return GetDefault().m_pjName;
        }

        std::wstring AudioDevList::ResolveToPjName(const std::wstring& uiName) const
        {
            const int i = FindByUiName(uiName);
            ESS_ASSERT(i >= 0);
            return m_entries[i].m_pjName;
        }

        std::wstring AudioDevList::ResolveToUiName(const std::wstring& pjName) const
        {
            const int i = Find(pjName);
            ESS_ASSERT(i >= 0);
            return m_entries[i].m_uiName;
        }

        std::wstring AudioDevList::ToString() const
        {
            std::wstring s = std::wstring(m_input ? L"Input " : L"Output") + L" dev map (sysName#uiName): \n";
            // A list without a default has index -1, which equals no position, so no line gets the
            // star.
            for (std::size_t i = 0; i < m_entries.size(); ++i)
                s += std::wstring(static_cast<std::int32_t>(i) == m_defaultIndex ? L"*" : L"") + L"\t" +
                     m_entries[i].m_uiName + L"#" + m_entries[i].m_pjName + L"\n";
            return s;
        }

        bool IsSameName(const std::wstring& sysName, const std::wstring& pjName)
        {
            // A shortened name is compared over its own length: "Microphone Array" against
            // "Microphone Arr" looks at 14 characters. It follows that "USB Audio" also fits "USB
            // Audio 2".
            const std::size_t n = std::min(sysName.size(), pjName.size());
            // The common beginning of an empty name is empty and would fit every device.
            if (n == 0) return false;
            // Equal text after conversion is enough, even where the wide strings differ; the loop
            // below handles the rest.
            if (Utils::UnicodeToLocaleString(sysName.substr(0, n)) == Utils::UnicodeToLocaleString(pjName.substr(0, n)))
                return true;
            for (std::size_t i = 0; i < n; ++i)
            {
                const wchar_t s = sysName[i], p = pjName[i];
                if (p == L'?')
                {
                    // "K?ln" fits "Köln", since ö is 246, but not "Koln", since o is 111 and an
                    // ASCII character would have come through unchanged.
                    if (s != L'?' && static_cast<std::uint32_t>(s) < 128) return false;
                }
                else if (s != p)
                {
                    return false;
                }
            }
            return true;
        }

        AudioDevList BuildAudioDevListFrom(CvLogV2::Log& log, const PlatformMedia::AudioDevices* sysDevices, bool input)
        {
            const wchar_t* dir = input ? L"input" : L"output";
            AudioDevList list(input);
            // An empty list stands in for null so that the log line can use it. The branch below
            // still tests the pointer, because the two cases differ: an empty system view lists no
            // device, no view lists them all.
            const PlatformMedia::AudioDevices sys = sysDevices ? *sysDevices : PlatformMedia::AudioDevices();
            const PjAudioDevInfoList pj(log);
            const PjAudioDevInfoList::DeviceNames names = pj.GetDeviceNames();
            // Refers into names, which therefore has to live until the loop is done.
            const std::vector<std::wstring>& pjNames = input ? names.m_input.m_names : names.m_output.m_names;

            log.Add(Tags().Info, L"Creating {} AudioDevList from:\nSysList [sz={}]:\n\t{}\nPjList [sz={}]:\n\t{}", dir,
                    sys.size(), PlatformMedia::AudioDeviceListToString(sys), pjNames.size(), Join(pjNames, L"\n\t"));

            for (const auto& pjName : pjNames)
            {
                std::wstring ui;
                bool isDefault = false;
                if (sysDevices != nullptr)
                {
                    // Every system device is compared: the last one that fits wins.
                    for (const auto& d : sys)
                    {
                        const bool same = IsSameName(d.m_displayName, pjName);
                        if (same)
                        {
                            ui = d.m_matchingName;
                            // Taken from the same system device as the name, so a later fit that
                            // is not the default also clears the flag of an earlier one.
                            isDefault = d.m_isDefault;
                        }
                        log.Add(Tags().Info, L"Compare sys: '{}`, ( {}) & pj: '{}' res: {}", d.m_displayName,
                                d.m_matchingName, pjName, same ? L"ok" : L"skiped");
                    }
                }
                else
                {
                    ui = pjName;
                }

                // Tested before Add, which asserts that the name is new. The entry already listed
                // stays as it is.
                if (list.Find(pjName) != -1)
                {
                    log.Add(Tags().Error, L"Duplicate device {} in pjsip!", pjName);
                }
                else if (!ui.empty())
                {
                    // A pjmedia device that no system device fits still has an empty user name
                    // here and is left out.
                    list.Add(pjName, ui, isDefault);
                    log.Add(Tags().Info, L"Add sys: `{}` pj: '{}'", ui, pjName);
                }
            }
            return list;
        }
    }
}
