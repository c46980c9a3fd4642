#pragma once

// The platform layer under the device manager: the few operations of the system's sound
// server that the manager needs, in one interface. PulseAudio implements it for real
// (PulseAudioBackend); tests script a fake. Everything Windows-specific of the manager's
// design (apartments, COM objects, worker threads) has no counterpart here: a backend runs
// its own event thread and every call may come from any other thread.

#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "PlatformMedia/PlatformAudio.h"
#include "Utils/IBasicInterface.h"

namespace PlatformMediaImpl
{
    struct SystemDevice
    {
        std::wstring m_id;
        // Empty when the server gives the device no text name.
        std::wstring m_name;
    };

    // The volume of the engine's own streams on one device.
    struct SessionVolume
    {
        float m_level = 1;
        bool m_muted = false;
    };

    // A session volume change; m_origin is the mark the change was made with, empty when
    // someone else made it.
    struct SessionReport
    {
        SessionVolume m_volume;
        std::string m_origin;
    };

    // Failures are thrown as PlatformMediaImpl::AudioDeviceError. A backend must not be called
    // from inside its own event callbacks.
    class IAudioSystemBackend : public Utils::IBasicInterface
    {
    public:
        using EventFn = boost::function<void(const PlatformMedia::AudioDeviceEvent&)>;
        using SessionFn = boost::function<void(const SessionReport&)>;

        // Devices of one kind (adtSpeakers or adtMicrophone) in the server's order.
        virtual std::vector<SystemDevice> ListDevices(PlatformMedia::AudioDeviceType type) = 0;
        // The default communication device of the kind; empty when there is none.
        virtual std::wstring DefaultDeviceId(PlatformMedia::AudioDeviceType type) = 0;

        // Device events go to fn on the backend's thread until StopDeviceEvents returns.
        virtual void StartDeviceEvents(const EventFn& fn) = 0;
        virtual void StopDeviceEvents() = 0;

        virtual SessionVolume GetSessionVolume(PlatformMedia::AudioDeviceType type, const std::wstring& id) = 0;
        virtual void SetSessionLevel(PlatformMedia::AudioDeviceType type, const std::wstring& id, float level,
                                     const std::string& origin) = 0;
        virtual void SetSessionMute(PlatformMedia::AudioDeviceType type, const std::wstring& id, bool muted,
                                    const std::string& origin) = 0;
        // Reports changes of the device's session volume to fn on the backend's thread; none
        // after the handle's destruction has returned. Throws when the device is unknown.
        virtual std::shared_ptr<Utils::IBasicInterface> WatchSession(PlatformMedia::AudioDeviceType type,
                                                                     const std::wstring& id, const SessionFn& fn) = 0;

        // The capture device's boost control as 0..1; -1 when it has none.
        virtual float GetBoost(const std::wstring& id) = 0;

        // Keeps the engine's own sound on the device out of the ducking of other sounds.
        virtual void SetDuckingOptOut(const std::wstring& id, bool optOut) = 0;
        // A silent communication stream on the device, which makes the server duck other
        // sounds; it plays until the handle goes.
        virtual std::shared_ptr<Utils::IBasicInterface> StartSilentStream(const std::wstring& id) = 0;
    };

    // Which sound system the managers talk to: the PulseAudio server unless a test installs
    // another one.
    class IAudioSystem
    {
    public:
        virtual ~IAudioSystem() = default;
        virtual bool Reachable() = 0;
        // Throws AudioDeviceError when the system cannot be reached.
        virtual std::shared_ptr<IAudioSystemBackend> Connect() = 0;
    };

    IAudioSystem& CurrentAudioSystem();
    // null puts the PulseAudio system back; the given one must outlive its use.
    void SetAudioSystem(IAudioSystem* pSystem);
}
