/*
 * Lets a test drive a PjMedia without the real engine driver or control client. MediaOnThread
 * builds the PjMedia on its message thread, gives it a client that ignores what it is sent and,
 * unless told otherwise, a driver that names the test device for both directions. Tests reach the
 * object by passing functions to Run, so it is created, used and destroyed on one thread.
 */
#pragma once

// A PjMedia on a message thread of its own, its sound side on the clocked test device.

#include <memory>

#include <boost/function.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "PjsAudioDev/PjDrvCtrlProfileImpl.h"
#include "SonorelControl/SncClient.h"
#include "TestSndDevice.h"
#include "VdiSonorel/PjMedia.h"
#include "VdiSonorel/ProxyDriver.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace VdiSonorelTest
{
    // Empty callbacks let a derived client override just the one it watches.
    class NullClient : public SonorelControl::ISncClient
    {
    public:
        SonorelControl::TranspStateInfo GetTranspState() const override { return SonorelControl::TranspStateInfo(); }
        void Disconnect() override {}
        void SendError(const SonorelControl::Error&) override {}
        void SendClientInfo(const SonorelControl::ClientInfo&) override {}
        void SendEvent(const SonorelControl::ClientEvent&) override {}
        void SendAudioDeviceListUpdate(const SonorelControl::AudioDeviceListUpdate&) override {}
        void SendPlatformDevLevelChaned(const SonorelControl::DevVolume&) override {}
        void SendMicTracking(int) override {}
    };

    // Stands for the engine's driver: the sound port opens on the test device.
    class TestProxyDriver : public VdiSonorel::IProxyDriver
    {
    public:
        TestProxyDriver()
            : m_profile(boost::make_shared<PjsAudioDev::PjDrvCtrlProfileMutexed>(
                  PjsAudioDev::PjDrvCtrlProfileImpl(320, 5, false, true, true, 16000, [] {}, false)))
        {
        }
        PjsAudioDev::DriverInformation Info() const override
        {
            const auto i = static_cast<std::uint32_t>(TestSndIndex());
            return PjsAudioDev::DriverInformation{i, i};
        }
        void DetachLevelCtrl() override {}
        bool IsMicPresent() const override { return true; }
        // The caller gets the locked profile, so access to the shared settings goes through its
        // mutex.
        PjsAudioDev::PjDrvCtrlProfileMutexed::Ptr LockProfile() override { return m_profile->Lock(); }

    private:
        PjsAudioDev::PjDrvCtrlProfile m_profile;
    };

    class MediaOnThread
    {
    public:
        explicit MediaOnThread(bool withDriver = true)
        {
            // Set before PjMedia exists, so the mask already applies to what its constructor logs.
            m_log.SetLevel(CvLogV2::LevelMask(31), true);
            TestSnd().ResetCounters();
            Run([&] {
                m_media = std::make_unique<VdiSonorel::PjMedia>(m_log, m_client, nullptr);
                // Precedes SetProxyDriver because the driver's Info() reports the test device's
                // index.
                RegisterTestSnd();
                if (withDriver) m_media->SetProxyDriver(std::make_unique<TestProxyDriver>());
            });
        }
        ~MediaOnThread()
        {
            // The reset must come before Stop: Run needs a live thread to execute it and waits
            // until it is done.
            Run([&] { m_media.reset(); });
            m_thread.Stop();
        }

        // Runs fn on the media thread and waits for it.
        void Run(const boost::function<void()>& fn) { iCore::MsgThreadFnBlocked(m_thread, fn); }

        VdiSonorel::PjMedia& Media() { return *m_media; }

    private:
        CvLogV2::Log m_log{CvLogV2::GetRootLog(), "mediaTest", CvLogV2::CtorMode::Generator};
        NullClient m_client;
        iCore::MsgThread m_thread{"Sonorel", Platform::NormalPriority, true};
        // Built from m_log and m_client, which are declared earlier and so outlive it.
        std::unique_ptr<VdiSonorel::PjMedia> m_media;
    };
}
