/*
 * Declares the object that pjmedia sees as a device factory and the engine sees as an IDriver. It
 * owns the Device wrappers, the open streams and the recorder thread. Streams reach the log,
 * profile, data path, recorder and voice chain through the driver's accessors, so they depend on
 * it while they live. A stage value tracks how far the driver has got between construction and
 * destruction.
 */
#pragma once

// The driver object behind PjsAudioDev::CreateDriver: a pjmedia audio device factory whose
// devices wrap those of the system's sound factory. Shared by the driver's own files only.

#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include <pjmedia-audiodev/audiodev_imp.h>

#include "PjsAudioDev/DriverDevice.h"
#include "PjsAudioDev/LevelCtrlLink.h"
#include "PjsAudioDev/PjAudioDriver.h"
#include "PjsAudioDev/Recorder.h"

namespace PjsAudioDev
{
    // Incomplete here, though m_streams holds unique_ptrs to it: the destructor has to be defined
    // where the full type is known.
    class AudioStream;

    class FactoryDriver : boost::noncopyable, public IDriver, public pjmedia_aud_dev_factory
    {
    public:
        enum LiveCycle
        {
            lcConstructed = 0,
            lcCreated = 1,
            lcInitialized = 2,
            lcDestroyed = 3,
        };

        explicit FactoryDriver(const DriverInit& init);
        ~FactoryDriver() override;

        DriverInformation Info() const override;
        void DetachLevelCtrl() override;

        // IDriver has virtual functions and comes before the pjmedia base, so the two addresses
        // differ. A pointer from pjmedia needs a real base-to-derived conversion, not a
        // reinterpretation.
        static FactoryDriver& Cast(pjmedia_aud_dev_factory* f);
        // The one driver, null when there is none.
        static FactoryDriver* Instance();

        void NextLiveCicleStage(LiveCycle nextStage);
        LiveCycle Stage() const { return m_lcStage; }

        unsigned GetDevCount() const { return static_cast<unsigned>(m_devices.size()); }
        const Device& GetDev(unsigned localIdx) const;
        const pjmedia_aud_dev_info& GetDevInfo(unsigned localIdx) const;
        unsigned GetDeviceLocalIdx(bool capture) const;
        bool HasDevice(bool capture) const;
        unsigned FindOwnGlobalIndex(bool capture) const;
        void RefreshDriverInformation();
        pj_status_t FillDefaultParam(pjmedia_aud_param& param, unsigned localIdx);

        pjmedia_aud_stream* InitStream(const pjmedia_aud_param& param, pjmedia_aud_rec_cb recCb,
                                       pjmedia_aud_play_cb playCb, void* userData);
        bool StreamExist(const AudioStream* p) const;
        void Delete(AudioStream* p);
        void DeleteAllStreams();

        // What the streams use.
        CvLogV2::Log& Log() { return m_log; }
        // Shared with the streams, whose audio threads may outlast the driver's teardown steps.
        const std::shared_ptr<LevelCtrlLink>& LevelCtrl() const { return m_levelCtrl; }
        const PjDrvCtrlProfile& Profile() const { return m_profile; }
        const boost::filesystem::path& DataPath() const { return m_dataPath; }
        RecorderThread& RecThread() { return *m_recThread; }
        IVoiceChainFactory& VoiceChain() { return *m_voiceChain; }
        std::int32_t FlowLogPeriodMs() const { return m_flowLogPeriodMs; }

    private:
        void LogDefaultDevicesInfo(std::int32_t id);
        void BuildDevices(const DriverInit& init);

        // Members are destroyed in reverse order, so the recorder thread, declared first, goes
        // last, after the streams that use it. Keep it above m_streams.
        std::unique_ptr<RecorderThread> m_recThread;
        LiveCycle m_lcStage = lcConstructed;
        CvLogV2::Log m_log;
        Utils::WeakRef<Pjsua::IAudioLevelCtrl*> m_audioLevelCtrl;   // engine thread only
        std::shared_ptr<LevelCtrlLink> m_levelCtrl;
        std::vector<std::unique_ptr<Device>> m_devices;
        boost::optional<DriverInformation> m_info;
        // Declared after the devices, the log and the level link, so that streams still left at
        // destruction go before them.
        std::vector<std::unique_ptr<AudioStream>> m_streams;
        PjDrvCtrlProfile m_profile;
        boost::filesystem::path m_dataPath;
        bool m_unregisterFactory;
        // Not owned: the factory has to outlive its use through VoiceChain(), which dereferences
        // this without a check.
        IVoiceChainFactory* m_voiceChain;
        std::int32_t m_flowLogPeriodMs;
    };
}
