// The device manager over the platform layer (AudioSystemBackend.h): listings with the
// default communication devices, device events, session volume, boost and ducking.

#include <mutex>

#include "CvLogV2/CvLogRootV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "Platform/Thread.h"
#include "PlatformMedia/AudioSystemBackend.h"
#include "PlatformMedia/AudioVolumeObserver.h"
#include "PlatformMedia/MuteOtherSounds.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "Utils/StringUtils.h"

namespace PlatformMediaImpl
{
    using namespace PlatformMedia;

    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        CvLogV2::Log& ManagerLog()
        {
            // Process-wide and never destroyed: managers come and go with their users.
            static CvLogV2::Log* p = new CvLogV2::Log(CvLogV2::GetLogRoot().RootLog(), "AudioDevices");
            return *p;
        }

        void AssertDeviceType(AudioDeviceType type)
        {
            // adtAny is not accepted here; GetDevices splits it into the two kinds first.
            ESS_ASSERT(( type == adtSpeakers ) || ( type == adtMicrophone ));
        }

        // Failures other than our own become AudioDeviceError with their text.
        template <class F>
        auto Guarded(F f) -> decltype(f())
        {
            // AudioDeviceError has its own handler ahead of the general one, so it keeps its
            // message and type. Other std::exceptions are rewrapped, and anything not derived from
            // std::exception passes through as it is.
            try
            {
                return f();
            }
            catch (const AudioDeviceError&)
            {
                throw;
            }
            catch (const std::exception& e)
            {
                ESS_THROW_MSG(AudioDeviceError, Utils::LocaleStringToUnicode(e.what()));
            }
        }

        class AudioDeviceManagerLinux : public AudioDeviceManagerImplBase
        {
        public:
            AudioDeviceManagerLinux(bool deviceChangedSupported, std::shared_ptr<IAudioSystemBackend> backend)
                : AudioDeviceManagerImplBase(deviceChangedSupported), m_backend(std::move(backend))
            {
                ESS_ASSERT(m_backend);
                // The callback holds a bare this, so events start only once m_backend is set and
                // must be stopped before the object goes. SendEvent therefore runs on the
                // backend's thread.
                if (DeviceChangedSupported())
                    m_backend->StartDeviceEvents([this](const AudioDeviceEvent& e) { SendEvent(e); });
            }

            ~AudioDeviceManagerLinux() override
            {
                // The manager must be destroyed on the thread that created it; m_initThreadId was
                // taken at construction.
                ESS_ASSERT(( m_initThreadId == Platform::Thread::GetCurrentThreadID() ) && "Invalid thread context");
                if (DeviceChangedSupported())
                {
                    // StopDeviceEvents ends the use of the captured this. A failure is swallowed
                    // because an exception leaving a destructor would terminate the process.
                    try
                    {
                        m_backend->StopDeviceEvents();
                    }
                    catch (const std::exception&)
                    {
                    }
                }
            }

            AudioDevices GetDevices(AudioDeviceType mask) const override
            {
                AudioDevices res;
                // Each kind on its own: a kind that cannot be listed leaves the other one whole.
                if (mask == adtSpeakers || mask == adtAny) AppendDevices(adtSpeakers, res);
                if (mask == adtMicrophone || mask == adtAny) AppendDevices(adtMicrophone, res);
                return res;
            }

            float GetSystemBoostById(AudioDeviceType type, const std::wstring& id) const override
            {
                // Boost exists for capture devices only, so the type serves just as a check and is
                // not passed on.
                ESS_ASSERT(type == PlatformMedia::adtMicrophone);
                return Guarded([&] { return m_backend->GetBoost(id); });
            }

            float GetVolumeById(AudioDeviceType type, const std::wstring& id) const override
            {
                // A muted session reads as 0 whatever its stored level: level 0.6 with mute on
                // gives 0.0.
                return Guarded([&] {
                    const SessionVolume v = m_backend->GetSessionVolume(type, id);
                    return v.m_muted ? 0.0f : v.m_level;
                });
            }

            bool SetVolumeById(AudioDeviceType type, const std::wstring& id, float volume) override
            {
                // Volume 0 sets the level and also mutes; any other value sets the level and lifts
                // a mute if there is one. So 0.5 on a muted session makes two changes, on an
                // unmuted one just the level change. Each change carries c_volumeEventContext,
                // which comes back as the origin in session reports. Failure shows as an
                // AudioDeviceError, never as a false result.
                return Guarded([&] {
                    m_backend->SetSessionLevel(type, id, volume, c_volumeEventContext);
                    if (volume == 0.0f)
                        m_backend->SetSessionMute(type, id, true, c_volumeEventContext);
                    else if (m_backend->GetSessionVolume(type, id).m_muted)
                        m_backend->SetSessionMute(type, id, false, c_volumeEventContext);
                    return true;
                });
            }

            Utils::NotificationHandle CreateVolumeObserver(const Utils::ThreadContext& context, AudioDeviceType type,
                                                           const std::wstring& id, const VolumeFn& fn) override
            {
                return CreateAudioVolumeObserver(m_backend, context, type, id, fn);
            }

            boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSounds(CvLogV2::Log& log,
                                                                            const std::wstring& name) override
            {
                // Without a reachable sound system the result is an empty pointer and nothing is
                // logged; callers must expect an empty result, which the failure paths below
                // return as well.
                if (!IsAudioDeviceApiSupported()) return {};
                try
                {
                    // The device name is resolved inside the try, so an error thrown by the lookup
                    // is logged like a failure to create the object.
                    return CreateMuteOtherSoundsObject(log, m_backend, GetDeviceId(adtSpeakers, name));
                }
                catch (const ESS::BaseException& e)
                {
                    // Caught ahead of std::exception so that the log gets the full wide text
                    // instead of what().
                    log.Add(Tags().Error, L"CreateMuteOtherSounds( '{}' failed, error: {}", name, e.FullText());
                }
                catch (const std::exception& e)
                {
                    log.Add(Tags().Error, L"CreateMuteOtherSounds( '{}' failed, error: {}", name,
                            Utils::LocaleStringToUnicode(e.what()));
                }
                return {};
            }

        private:
            void AppendDevices(AudioDeviceType type, AudioDevices& out) const
            {
                AssertDeviceType(type);
                // Collected apart from out, so a failure halfway through leaves the caller's list
                // without a partial set of this kind.
                AudioDevices list;
                try
                {
                    // A failure to get the default device also counts as a failed listing of this
                    // kind.
                    const std::wstring defaultId = m_backend->DefaultDeviceId(type);
                    for (const auto& d : m_backend->ListDevices(type))
                    {
                        // A device without a text name cannot be shown or matched.
                        if (d.m_name.empty()) continue;
                        AudioDevice rec;
                        rec.m_type = type;
                        rec.m_id = d.m_id;
                        rec.m_displayName = d.m_name;
                        rec.m_matchingName = d.m_name;
                        // When there is no default, defaultId is empty and no device is marked,
                        // not even one whose own id is empty.
                        rec.m_isDefault = !defaultId.empty() && d.m_id == defaultId;
                        list.push_back(rec);
                    }
                }
                catch (const std::exception& e)
                {
                    ReportListingFailure(type, e);
                    return;
                }
                {
                    // A successful listing re-arms the error log for this kind. The lock covers
                    // the flag alone, not the listing or the copy.
                    std::lock_guard lock(m_failureMutex);
                    m_failureLogged[type] = false;
                }
                out.insert(out.end(), list.begin(), list.end());
            }

            // Logged once per kind until a listing of that kind succeeds again: listings are
            // repeated often and the log would fill with the same line.
            void ReportListingFailure(AudioDeviceType type, const std::exception& e) const
            {
                {
                    // Test and set happen under one lock, so of two threads failing at once only
                    // one logs. The lock is released before the log call.
                    std::lock_guard lock(m_failureMutex);
                    if (m_failureLogged[type]) return;
                    m_failureLogged[type] = true;
                }
                // ESS exceptions carry wide text that can be used directly; the text of others is
                // narrow and has to be converted.
                const auto* ess = dynamic_cast<const ESS::BaseException*>(&e);
                ManagerLog().Add(Tags().Error, L"Listing of {} failed: {}", AudioDeviceTypeName(type),
                                 ess ? ess->Message() : Utils::LocaleStringToUnicode(e.what()));
            }

            const Platform::ThreadId m_initThreadId = Platform::Thread::GetCurrentThreadID();
            std::shared_ptr<IAudioSystemBackend> m_backend;
            // Mutable, as is the array below, because listing is a const operation that still has
            // to record failures, possibly from several threads.
            mutable std::mutex m_failureMutex;
            // Indexed by the AudioDeviceType value itself, so the kinds that are listed must have
            // values below 4.
            mutable bool m_failureLogged[4] = {};
        };
    }

    std::unique_ptr<AudioDeviceManagerImplBase> CreateAudioDeviceManager(bool deviceChangedSupported)
    {
        // Connect throws AudioDeviceError when the sound system cannot be reached, and then no
        // manager is made. The backend is fixed here: a later SetAudioSystem affects new managers,
        // not this one.
        return std::make_unique<AudioDeviceManagerLinux>(deviceChangedSupported, CurrentAudioSystem().Connect());
    }
}
