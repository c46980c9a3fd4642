#pragma once

// A scripted sound system for the device manager: devices and defaults per kind, a session
// volume per device, injected failures, device events fired from a thread of the test's
// choosing, and a record of the ducking calls.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PlatformMedia/AudioSystemBackend.h"

namespace PlatformMediaTest
{
    class FakeAudioSystem : public PlatformMediaImpl::IAudioSystem
    {
    public:
        using SystemDevice = PlatformMediaImpl::SystemDevice;
        using SessionVolume = PlatformMediaImpl::SessionVolume;

        // Installs itself as the managers' sound system for its lifetime.
        FakeAudioSystem();
        ~FakeAudioSystem() override;

        bool Reachable() override { return m_reachable; }
        std::shared_ptr<PlatformMediaImpl::IAudioSystemBackend> Connect() override;

        // ---- script
        // What the support check answers, and whether a connection can be made (apart).
        bool m_reachable = true;
        bool m_connectable = true;
        void SetDevices(PlatformMedia::AudioDeviceType type, const std::vector<SystemDevice>& devices,
                        const std::wstring& defaultId);
        void FailListing(PlatformMedia::AudioDeviceType type, bool fail);
        void SetSession(const std::wstring& id, float level, bool muted);
        void SetBoost(const std::wstring& id, float boost);
        void FailSilentStream(bool fail) { std::lock_guard l(m_mutex); m_failStream = fail; }

        // ---- platform side
        // Delivers the event to every connection that listens, on the calling thread.
        void Fire(const PlatformMedia::AudioDeviceEvent& e);
        // Someone else changes a session.
        void ForeignVolume(const std::wstring& id, float level, bool muted);

        // ---- what the manager did
        SessionVolume Session(const std::wstring& id);
        std::vector<std::string> Origins();
        // "optout <id> 1|0", "stream <id> start|stop", in order.
        std::vector<std::string> DuckingCalls();
        int ListenerCount();

    private:
        class Connection;
        struct Watch
        {
            PlatformMedia::AudioDeviceType m_type;
            std::wstring m_id;
            PlatformMediaImpl::IAudioSystemBackend::SessionFn m_fn;
        };

        void Report(const std::wstring& id, const std::string& origin);

        std::recursive_mutex m_mutex;
        std::map<int, std::vector<SystemDevice>> m_devices;
        std::map<int, std::wstring> m_defaults;
        std::set<int> m_listFails;
        std::map<std::wstring, SessionVolume> m_sessions;
        std::map<std::wstring, float> m_boost;
        std::vector<std::string> m_origins;
        std::vector<std::string> m_ducking;
        bool m_failStream = false;
        std::map<Connection*, PlatformMediaImpl::IAudioSystemBackend::EventFn> m_listeners;
        std::list<Watch> m_watches;
    };
}
