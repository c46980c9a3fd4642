/*
 * Turns configuration options into a driver control profile, matches device names to pjmedia
 * indexes and wraps the created driver in an object that owns it. Creating the wrapper enumerates
 * the devices, resolves both names and passes the ids, the profile, a thread context and a weak
 * reference to the level control on to the driver. The wrapper keeps a pointer to the same
 * profile, so a holder of the lock works on the object the driver was given. Construction must
 * happen on an iCore message thread, because the thread context is made from the current one.
 */
#include "VdiSonorel/ProxyDriver.h"

#include <boost/filesystem/path.hpp>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppPaths.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "PjShared/PjsExecApi.h"
#include "Pjsua/PjsuaCalls.h"
#include "TarselAppSetup/AppSetup.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadContext.h"
#include "Utils/WeakRef.h"
#include "VdiSonorel/IAudioBridge.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"

namespace VdiSonorel
{
    // Copies the values once; a later change of the configuration does not reach options already
    // taken.
    DrvControlOptions DrvControlOptions::FromAppConfig()
    {
        DrvControlOptions o;
        if (!AppUtils::AppConfigInstanceInitialized()) return o;
        const AppUtils::AppConfig& cfg = AppUtils::AppConfigInstance();
        o.m_aecType = cfg.m_aecType.Value();
        o.m_preferredSampleRate = cfg.m_preferredSampleRate.Value();
        o.m_aecAudioDelayMaxMs = cfg.m_aecAudioDelayMaxMs.Value();
        o.m_agcMinLevelPerc = cfg.m_agcMinLevelPerc.Value();
        o.m_aecSaveToWave = cfg.m_aecSaveToWave.Value();
        o.m_noiseCancellation = cfg.m_noiseCancellation.Value();
        return o;
    }

    PjsAudioDev::PjDrvCtrlProfileImpl CreateDrvControl(CvLogV2::Log& log, const DrvControlOptions& options)
    {
        const auto& tags = CvLogV2::LegacyTags::Instance();
        const DrvControlOptions defaults;

        PjsAudioDev::AecConfigOption aec;
        if (!aec.FromString(options.m_aecType, false))
        {
            log.Add(tags.Error, "AecType '{}' is no option value; using '{}'", options.m_aecType, defaults.m_aecType);
            aec.FromString(defaults.m_aecType, true);
        }
        unsigned rate = options.m_preferredSampleRate;
        if (!PjsAudioDev::PjDrvCtrlProfileImpl::IsValidClockRate(rate))
        {
            log.Add(tags.Error, "PreferredSampleRate {} is not 16000, 32000 or 48000; using {}", rate,
                    defaults.m_preferredSampleRate);
            rate = defaults.m_preferredSampleRate;
        }
        // Only the upper bound is tested: 100 is kept, 101 becomes the default 5, and zero or a
        // negative value goes on unchanged.
        int agcMin = options.m_agcMinLevelPerc;
        if (agcMin > 100)
        {
            log.Add(tags.Error, "AgcMinLevelPerc {} is above 100; using {}", agcMin, defaults.m_agcMinLevelPerc);
            agcMin = defaults.m_agcMinLevelPerc;
        }

        // SBACP runs at 16000 Hz only.
        const bool useWebRtc = aec == PjsAudioDev::AecConfigOption(PjsAudioDev::AecConfigOption::WebRTC) || rate > 16000;
        // The canceller is chosen from the corrected rate, not the configured one. With a type
        // other than WebRTC, 16000 keeps that type, while 32000 selects WebRTC; a configured 44100
        // has become 48000 by now and so selects WebRTC as well.
        PjsAudioDev::PjDrvCtrlProfileImpl profile(options.m_aecAudioDelayMaxMs, agcMin, options.m_aecSaveToWave,
                                                  options.m_noiseCancellation, useWebRtc, rate, [] {}, false);
        // The predicate answers false whatever the state of the calls.
        profile.SetNoCalls([] { return false; });
        profile.m_workThreadWaitMs = 30000;
        return profile;
    }

    // The position in the vector is used as the pjmedia device id, so the list must be in
    // enumeration order with nothing removed. Matching is exact and case-sensitive. When two
    // drivers offer the same device name at 1 and 3, the bare name gives 1; only the form with the
    // driver in front can reach 3.
    int FindPjDevice(const std::vector<pjmedia_aud_dev_info>& devices, const std::wstring& name, bool capture)
    {
        for (std::size_t i = 0; i < devices.size(); ++i)
        {
            const pjmedia_aud_dev_info& d = devices[i];
            // Skipping by direction keeps a playback-only entry from being taken for a microphone
            // of the same name.
            if ((capture ? d.input_count : d.output_count) == 0) continue;
            const std::wstring devName = Utils::LocaleStringToUnicode(d.name);
            const std::wstring fullName = Utils::LocaleStringToUnicode(d.driver) + L"/" + devName;
            if (name == fullName || name == devName) return static_cast<int>(i);
        }
        return -1;
    }

    namespace
    {
        // The data folder for the driver's recordings; none when it is not ours alone.
        boost::filesystem::path DataPath(CvLogV2::Log& log)
        {
            // Without an application setup there is no folder to ask for, and the empty path is
            // returned without a log line.
            if (!TarselAppSetup::AppSetupInstanceInitialized()) return boost::filesystem::path();
            const AppUtils::AppPaths& paths = TarselAppSetup::AppSetupInstance().Paths();
            const boost::filesystem::path data = paths.DataPath();
            // The result is the reason for a refusal; an empty text means the folder was accepted.
            const std::string refused = paths.MakePrivate(data);
            if (refused.empty()) return data;
            log.Add(CvLogV2::LegacyTags::Instance().Error, L"No recordings: data folder {} refused: {}", data.wstring(),
                    Utils::LocaleStringToUnicode(refused));
            return boost::filesystem::path();
        }

        class ProxyDriver : public IProxyDriver
        {
        public:
            ProxyDriver(CvLogV2::Log& log, Pjsua::IAudioLevelCtrl* pLevelCtrl, const std::wstring& micName,
                        const std::wstring& spkName, const DrvControlOptions& options)
                : m_log(log, "ProxyDrvShell"),
                  m_micPresent(MicCount() > 0),
                  m_profile(boost::make_shared<PjsAudioDev::PjDrvCtrlProfileMutexed>(CreateDrvControl(m_log, options))),
                  m_threadContext(iCore::CurrentMsgThread().CreateContext()),
                  m_levelCtrl(pLevelCtrl)
            {
                // The count goes in as the room in the array, so at most 64 devices are
                // considered.
                std::vector<pjmedia_aud_dev_info> devices(64);
                unsigned count = static_cast<unsigned>(devices.size());
                PjShared::Helpers::PjsExecApi(
                    m_log, [&] { return Pjsua::pjsua_enum_aud_devs(devices.data(), &count); }, L"pjsua_enum_aud_devs",
                    true);
                // The count has come back as the number of entries filled in: with 5 devices the
                // other 59 blank entries are cut off before the search.
                devices.resize(count);

                const int playbackId = Resolve(devices, spkName, false, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV);
                // Without a microphone the capture side gets the invalid id directly, so no lookup
                // is made and no missing device is logged.
                const int captureId = m_micPresent ? Resolve(devices, micName, true, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV)
                                                   : PJMEDIA_AUD_INVALID_DEV;

                // The weak reference host is declared last but has a default initialiser, so it
                // already exists when the constructor body runs.
                PjsAudioDev::DriverInit init{m_log, m_weakRefHost->Create(m_levelCtrl), m_threadContext, DataPath(m_log),
                                             captureId, playbackId, m_profile, true};
                m_proxyDrv = PjsAudioDev::CreateDriver(init);
                ESS_ASSERT(m_proxyDrv);
            }

            // The log, profile and thread context are declared before the driver, so they are
            // destroyed after it.
            ~ProxyDriver() override
            {
                // The driver's weak references go dead before the driver itself; its audio
                // threads are cut off from the level control first.
                m_proxyDrv->DetachLevelCtrl();
                m_weakRefHost.reset();
                m_proxyDrv.reset();
            }

            PjsAudioDev::DriverInformation Info() const override { return m_proxyDrv->Info(); }
            void DetachLevelCtrl() override { m_proxyDrv->DetachLevelCtrl(); }
            bool IsMicPresent() const override { return m_micPresent; }
            PjsAudioDev::PjDrvCtrlProfileMutexed::Ptr LockProfile() override { return m_profile->Lock(); }

        private:
            int Resolve(const std::vector<pjmedia_aud_dev_info>& devices, const std::wstring& name, bool capture,
                        int defaultId)
            {
                // An empty name is not searched for; it ends like an unknown one, with a log line
                // and the default device.
                const int i = name.empty() ? -1 : FindPjDevice(devices, name, capture);
                if (i >= 0) return i;
                m_log.Add(CvLogV2::LegacyTags::Instance().Error, L"Device '{}' not found. Use PJMEDIA default.", name);
                return defaultId;
            }

            // Must stay ahead of the profile: members are initialised in order of declaration, and
            // building the profile already writes to this log.
            CvLogV2::Log m_log;
            // Determined once at construction; a microphone plugged in later does not change it.
            bool m_micPresent;
            PjsAudioDev::PjDrvCtrlProfile m_profile;
            Utils::ThreadContext m_threadContext;
            // Not owned; the driver gets it through a weak reference that the destructor cuts.
            Pjsua::IAudioLevelCtrl* m_levelCtrl;
            std::unique_ptr<PjsAudioDev::IDriver> m_proxyDrv;
            std::unique_ptr<Utils::WeakRefHost> m_weakRefHost = std::make_unique<Utils::WeakRefHost>();
        };
    }

    std::unique_ptr<IProxyDriver> CreateProxyDriver(CvLogV2::Log& log, Pjsua::IAudioLevelCtrl* pLevelCtrl,
                                                    const std::wstring& micName, const std::wstring& spkName,
                                                    const DrvControlOptions& options)
    {
        return std::make_unique<ProxyDriver>(log, pLevelCtrl, micName, spkName, options);
    }
}
