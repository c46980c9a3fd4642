/*
 * Delivers volume changes of one device from a backend session watch to a subscriber's function on
 * the subscriber's thread context. The observer registers the function in a shared state block,
 * then starts the watch; OnReport drops the engine's own changes, converts the rest and posts them
 * to the context. A posted task holds that state block and not the observer, so the observer may
 * be destroyed while tasks still wait in the queue.
 */
#include "PlatformMedia/AudioVolumeObserver.h"

#include <atomic>

namespace PlatformMediaImpl
{
    using namespace PlatformMedia;

    const char* const c_volumeEventContext = "{4D20191E-96B3-4927-9EE4-914145671DF3}";

    namespace
    {
        // Shared with every report posted to the context, so a report that runs after the
        // observer is gone finds it stopped and touches nothing else.
        struct ObserverState
        {
            Utils::NotificationThreadSafe<const AudioDeviceVolumeInfo&> m_list;
            // Cleared by the observer's destructor and read by posted tasks, possibly on different
            // threads, hence atomic.
            std::atomic<bool> m_alive{true};
        };

        class AudioVolumeObserver : public Utils::IVirtualDestroy
        {
        public:
            AudioVolumeObserver(const std::shared_ptr<IAudioSystemBackend>& backend, const Utils::ThreadContext& context,
                                AudioDeviceType type, const std::wstring& id,
                                const AudioDeviceManagerImplBase::VolumeFn& fn)
                : m_backend(backend), m_context(context), m_state(std::make_shared<ObserverState>())
            {
                // The function is registered before the watch starts, so a report that comes in
                // during WatchSession already finds a subscriber.
                m_handle = m_state->m_list.CreateHandle(fn);
                try
                {
                    // The lambda keeps a bare this, which holds because the destructor drops the
                    // watch while the members still exist; type and id are copied because the
                    // parameters end with the constructor.
                    m_watch = backend->WatchSession(type, id, [this, type, id](const SessionReport& r) {
                        OnReport(type, id, r);
                    });
                }
                catch (const AudioDeviceError& e)
                {
                    ESS_THROW_MSG(AudioDeviceError, L"Original exception: " + e.Message());
                }
            }

            ~AudioVolumeObserver() override
            {
                // Comes before the watch is closed, so a report still arriving meanwhile posts a
                // task that does nothing.
                StopNotifications();
                // No report runs once the watch is gone, so the context is no longer used.
                m_watch.reset();
            }

        private:
            void StopNotifications()
            {
                m_handle.reset();
                m_state->m_alive = false;
            }

            // On the backend's thread.
            void OnReport(AudioDeviceType type, const std::wstring& id, const SessionReport& r)
            {
                if (r.m_origin == c_volumeEventContext) return;
                try
                {
                    AudioDeviceVolumeInfo info;
                    info.m_type = type;
                    info.m_id = id;
                    // A device muted at level 0.8 is reported as 0, and an unmuted one as 0.8.
                    info.m_volume = r.m_volume.m_muted ? 0.0f : r.m_volume.m_level;
                    std::shared_ptr<ObserverState> state = m_state;
                    m_context.RunAsync([state, info] {
                        if (!state->m_alive) return;
                        state->m_list.Notify(info);
                    });
                }
                catch (const std::exception&)
                {
                }
            }

            // Kept for the watch, which must not outlive it.
            std::shared_ptr<IAudioSystemBackend> m_backend;
            Utils::ThreadContext m_context;
            std::shared_ptr<ObserverState> m_state;
            Utils::NotificationHandle m_handle;
            std::shared_ptr<Utils::IBasicInterface> m_watch;
        };
    }

    Utils::NotificationHandle CreateAudioVolumeObserver(const std::shared_ptr<IAudioSystemBackend>& backend,
                                                        const Utils::ThreadContext& context, AudioDeviceType type,
                                                        const std::wstring& id,
                                                        const AudioDeviceManagerImplBase::VolumeFn& fn)
    {
        return Utils::NotificationHandle(new AudioVolumeObserver(backend, context, type, id, fn));
    }
}
