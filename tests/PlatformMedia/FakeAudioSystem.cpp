/*
 * Plays the operating system's sound layer for tests, with all state held in one FakeAudioSystem.
 * Connect hands out Connection objects, which keep no state of their own but read and change the
 * fake's maps under its mutex. Changes of a session volume go through Report, which calls the
 * matching watchers; device events go from Fire to the registered listeners. Both call back while
 * the mutex is held, on the thread that caused the change. Connections and handles refer to the
 * fake without owning it, so it must outlive them.
 */
#include "FakeAudioSystem.h"

#include "ESS/Assert.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Utils/StringUtils.h"

namespace PlatformMediaTest
{
    using namespace PlatformMedia;
    using PlatformMediaImpl::AudioDeviceError;

    namespace
    {
        std::string N(const std::wstring& s) { return Utils::UnicodeToLocaleString(s); }

        // Runs a function when the last owner lets go. Watches and silent streams are returned
        // this way, so dropping the returned pointer is what ends them.
        class Handle : public Utils::IBasicInterface
        {
        public:
            explicit Handle(std::function<void()> fn) : m_fn(std::move(fn)) {}
            ~Handle() override { m_fn(); }

        private:
            std::function<void()> m_fn;
        };
    }

    class FakeAudioSystem::Connection : public PlatformMediaImpl::IAudioSystemBackend
    {
    public:
        explicit Connection(FakeAudioSystem& s) : m_s(s) {}
        ~Connection() override
        {
            std::lock_guard l(m_s.m_mutex);
            // Removes the listener even if StopDeviceEvents was not called, so that Fire can't
            // reach a callback of a destroyed connection. Erasing an absent key does nothing.
            m_s.m_listeners.erase(this);
        }

        std::vector<SystemDevice> ListDevices(AudioDeviceType type) override
        {
            std::lock_guard l(m_s.m_mutex);
            if (m_s.m_listFails.count(type)) ESS_THROW_MSG(AudioDeviceError, L"listing refused");
            // A kind that was never scripted gives an empty list, since operator[] creates the
            // entry.
            return m_s.m_devices[type];
        }

        std::wstring DefaultDeviceId(AudioDeviceType type) override
        {
            std::lock_guard l(m_s.m_mutex);
            return m_s.m_defaults[type];
        }

        void StartDeviceEvents(const EventFn& fn) override
        {
            std::lock_guard l(m_s.m_mutex);
            // The connection is the key, so a second start replaces the callback instead of adding
            // another one.
            m_s.m_listeners[this] = fn;
        }

        void StopDeviceEvents() override
        {
            std::lock_guard l(m_s.m_mutex);
            m_s.m_listeners.erase(this);
        }

        PlatformMediaImpl::SessionVolume GetSessionVolume(AudioDeviceType type, const std::wstring& id) override
        {
            std::lock_guard l(m_s.m_mutex);
            Require(type, id);
            // Sessions are keyed by device id alone, so a microphone and a speaker with the same
            // id would share one volume. A known device without a scripted session gets a default
            // entry here.
            return m_s.m_sessions[id];
        }

        void SetSessionLevel(AudioDeviceType type, const std::wstring& id, float level, const std::string& origin) override
        {
            std::lock_guard l(m_s.m_mutex);
            Require(type, id);
            m_s.m_sessions[id].m_level = level;
            m_s.m_origins.push_back(origin);
            // Reported after the new level is stored, because Report reads the volume back from
            // m_sessions. The mute flag stays as it was.
            m_s.Report(id, origin);
        }

        void SetSessionMute(AudioDeviceType type, const std::wstring& id, bool muted, const std::string& origin) override
        {
            std::lock_guard l(m_s.m_mutex);
            Require(type, id);
            m_s.m_sessions[id].m_muted = muted;
            m_s.m_origins.push_back(origin);
            m_s.Report(id, origin);
        }

        std::shared_ptr<Utils::IBasicInterface> WatchSession(AudioDeviceType type, const std::wstring& id,
                                                             const SessionFn& fn) override
        {
            std::lock_guard l(m_s.m_mutex);
            Require(type, id);
            m_s.m_watches.push_back({type, id, fn});
            // List iterators stay valid while other watches are added or removed, so the handle
            // can later erase exactly this entry, in whatever order handles are dropped.
            auto i = std::prev(m_s.m_watches.end());
            FakeAudioSystem* s = &m_s;
            return std::make_shared<Handle>([s, i] {
                std::lock_guard l(s->m_mutex);
                s->m_watches.erase(i);
            });
        }

        float GetBoost(const std::wstring& id) override
        {
            std::lock_guard l(m_s.m_mutex);
            Require(adtMicrophone, id);
            auto i = m_s.m_boost.find(id);
            // -1 tells the caller that no boost was scripted for this device.
            return i == m_s.m_boost.end() ? -1.0f : i->second;
        }

        void SetDuckingOptOut(const std::wstring& id, bool optOut) override
        {
            std::lock_guard l(m_s.m_mutex);
            m_s.m_ducking.push_back("optout " + N(id) + (optOut ? " 1" : " 0"));
        }

        std::shared_ptr<Utils::IBasicInterface> StartSilentStream(const std::wstring& id) override
        {
            std::lock_guard l(m_s.m_mutex);
            // Fails before anything is recorded, so a refused stream leaves no "start" entry
            // without a "stop".
            if (m_s.m_failStream) ESS_THROW_MSG(AudioDeviceError, L"no stream");
            m_s.m_ducking.push_back("stream " + N(id) + " start");
            FakeAudioSystem* s = &m_s;
            return std::make_shared<Handle>([s, id] {
                std::lock_guard l(s->m_mutex);
                s->m_ducking.push_back("stream " + N(id) + " stop");
            });
        }

    private:
        // Throws unless the id is among the devices of this kind, which lets tests see calls for a
        // device that has gone. The caller must hold the mutex.
        void Require(AudioDeviceType type, const std::wstring& id)
        {
            for (const auto& d : m_s.m_devices[type])
                if (d.m_id == id) return;
            ESS_THROW_MSG(AudioDeviceError, L"unknown device " + id);
        }

        FakeAudioSystem& m_s;
    };

    FakeAudioSystem::FakeAudioSystem()
    {
        PlatformMediaImpl::SetAudioSystem(this);
    }

    FakeAudioSystem::~FakeAudioSystem()
    {
        // Withdraws the pointer set in the constructor, so that no later lookup finds a destroyed
        // fake.
        PlatformMediaImpl::SetAudioSystem(nullptr);
    }

    std::shared_ptr<PlatformMediaImpl::IAudioSystemBackend> FakeAudioSystem::Connect()
    {
        // Looks only at m_connectable, so a test can have Reachable() answer true and still make
        // the connection fail.
        if (!m_connectable) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
        return std::make_shared<Connection>(*this);
    }

    void FakeAudioSystem::SetDevices(AudioDeviceType type, const std::vector<SystemDevice>& devices,
                                     const std::wstring& defaultId)
    {
        std::lock_guard l(m_mutex);
        m_devices[type] = devices;
        m_defaults[type] = defaultId;
    }

    void FakeAudioSystem::FailListing(AudioDeviceType type, bool fail)
    {
        std::lock_guard l(m_mutex);
        if (fail)
            m_listFails.insert(type);
        else
            m_listFails.erase(type);
    }

    void FakeAudioSystem::SetSession(const std::wstring& id, float level, bool muted)
    {
        std::lock_guard l(m_mutex);
        // Changes the volume silently; ForeignVolume stores the same values but also tells the
        // watchers.
        m_sessions[id] = {level, muted};
    }

    void FakeAudioSystem::SetBoost(const std::wstring& id, float boost)
    {
        std::lock_guard l(m_mutex);
        m_boost[id] = boost;
    }

    void FakeAudioSystem::Fire(const AudioDeviceEvent& e)
    {
        // The mutex is recursive, so a callback may call back into the fake on this thread. It
        // must not wait for another thread that needs the fake, nor remove its own listener, which
        // would invalidate the loop's iterator.
        std::lock_guard l(m_mutex);
        for (auto& [c, fn] : m_listeners)
            fn(e);
    }

    void FakeAudioSystem::ForeignVolume(const std::wstring& id, float level, bool muted)
    {
        std::lock_guard l(m_mutex);
        m_sessions[id] = {level, muted};
        // The empty origin sets this change apart from those made through a connection, which pass
        // on their caller's origin. It is not added to m_origins either.
        Report(id, "");
    }

    // Calls each watcher of this device with the current volume. Callers hold the mutex and must
    // have stored the new volume first. A watcher must not drop its own handle in the callback,
    // since that erases the list entry being visited.
    void FakeAudioSystem::Report(const std::wstring& id, const std::string& origin)
    {
        PlatformMediaImpl::SessionReport r;
        r.m_volume = m_sessions[id];
        r.m_origin = origin;
        for (auto& w : m_watches)
            if (w.m_id == id) w.m_fn(r);
    }

    PlatformMediaImpl::SessionVolume FakeAudioSystem::Session(const std::wstring& id)
    {
        std::lock_guard l(m_mutex);
        return m_sessions[id];
    }

    std::vector<std::string> FakeAudioSystem::Origins()
    {
        std::lock_guard l(m_mutex);
        return m_origins;
    }

    std::vector<std::string> FakeAudioSystem::DuckingCalls()
    {
        std::lock_guard l(m_mutex);
        return m_ducking;
    }

    int FakeAudioSystem::ListenerCount()
    {
        std::lock_guard l(m_mutex);
        return static_cast<int>(m_listeners.size());
    }
}
