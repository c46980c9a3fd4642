#include "PlatformMedia/PlatformAudioDeviceWatcher.h"

#include "CvLogV2/CvLogTagV2.h"

namespace PlatformMedia
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }
        // A burst of device events ends after this quiet time.
        const std::uint32_t c_debounceMs = 100;
    }

    AudioDeviceWatcher::AudioDeviceWatcher(CvLogV2::Log& parentLog, iCore::MsgThread& thread,
                                           const boost::function<void()>& callback)
        : iCore::MsgObject(thread, CreatorOwns),
          m_timer(this, &AudioDeviceWatcher::OnTimer),
          m_callBackFunc(callback),
          m_log(parentLog, "ADWatcher"),
          m_manager(PlatformMediaImpl::CreateAudioDeviceManager(true))
    {
        if (!IsAudioDeviceApiSupported()) ESS_THROW_MSG(Err, L"Not supported on current platform");
        ESS_ASSERT(m_callBackFunc != 0);
        m_subscription = m_manager->Subscribe([this](const AudioDeviceEvent& e) { OnDeviceEvent(e); });
    }

    // Members go in reverse order: the subscription first (it waits for a delivery in
    // progress), then the manager, and the timer last.
    AudioDeviceWatcher::~AudioDeviceWatcher() = default;

    bool AudioDeviceWatcher::IsSupported()
    {
        return IsAudioDeviceApiSupported();
    }

    AudioDevices AudioDeviceWatcher::GetDevices(AudioDeviceType mask) const
    {
        return m_manager->GetDevices(mask);
    }

    // On the platform's event thread: only a log line and a timer restart.
    void AudioDeviceWatcher::OnDeviceEvent(const AudioDeviceEvent& event)
    {
        m_log.Add(Tags().Info, L"rx: {}", event.ToString());
        m_timer.Start(c_debounceMs, false);
    }

    void AudioDeviceWatcher::OnTimer(iCore::MsgTimer*)
    {
        m_log.Add(Tags().Info, "tx: Something changed.");
        m_callBackFunc();
    }
}
