#pragma once

// Pairs pjmedia's devices with the system's, one list per direction: each entry holds the
// pjmedia name (to open the device) and the name the user interface knows it by, and the
// list knows the system's default device. pjmedia names may be cut short and may carry "?"
// where the system name has a character the device layer could not represent.

#include <cstdint>
#include <string>
#include <vector>

#include "CvLogV2/CvLogNodeV2.h"
#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"

namespace PjsAudioDev
{
    namespace MatchPjAndSysAudioDevs
    {
        class AudioDevList
        {
        public:
            struct Entry
            {
                std::wstring m_pjName;
                std::wstring m_uiName;
            };

            explicit AudioDevList(bool input) : m_input(input) {}

            // A later default entry replaces an earlier one.
            void Add(const std::wstring& pjName, const std::wstring& uiName, bool isDefault);
            int Find(const std::wstring& pjName) const;
            int FindByUiName(const std::wstring& uiName) const;
            bool Exist(const std::wstring& pjName) const { return Find(pjName) != -1; }
            bool IsEmpty() const { return m_entries.empty(); }
            bool IsInput() const { return m_input; }
            const std::vector<Entry>& Entries() const { return m_entries; }
            std::int32_t DefaultIndex() const { return m_defaultIndex; }

            // The default entry, else the first, else two empty names.
            Entry GetDefault() const;
            std::wstring GetDefaultPjName() const;
            std::wstring ResolveToPjName(const std::wstring& uiName) const;
            std::wstring ResolveToUiName(const std::wstring& pjName) const;
            std::wstring ToString() const;

        private:
            std::vector<Entry> m_entries;
            bool m_input;
            std::int32_t m_defaultIndex = -1;
        };

        // Same device: the names agree on their common beginning, a "?" of the pjmedia name
        // standing for "?" or any non-ASCII character. An empty name is no device.
        bool IsSameName(const std::wstring& sysName, const std::wstring& pjName);

        // sysDevices null: no system view, every pjmedia device of the direction listed under
        // its own name.
        AudioDevList BuildAudioDevListFrom(CvLogV2::Log& log, const PlatformMedia::AudioDevices* sysDevices, bool input);

        // watcher may be null.
        inline AudioDevList BuildAudioDevList(CvLogV2::Log& log, const PlatformMedia::AudioDeviceWatcher* watcher,
                                              bool input)
        {
            if (watcher == nullptr) return BuildAudioDevListFrom(log, nullptr, input);
            const PlatformMedia::AudioDevices sys =
                watcher->GetDevices(input ? PlatformMedia::adtMicrophone : PlatformMedia::adtSpeakers);
            return BuildAudioDevListFrom(log, &sys, input);
        }
    }
}
