/*
 * Runs the engine's control side: requests from the control client arrive as event calls on one
 * object, which turns them into calls on the media side, the system volume interface and the exit
 * path. A connection queues the set-up that sends the client information and builds the media
 * side. Later device changes rebuild that media side and put its streams, players, detectors and
 * global state back. Stream and DTMF requests that come before the set-up has run are dropped with
 * a warning. Leaving the connected state, or an exception caught by TryExec, stops the transport
 * and then ends the engine after a delay.
 */
#include "VdiSonorel/Sonorel.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include <unistd.h>

#include <pjmedia-audiodev/audiodev.h>

#include <QDataStream>
#include <QFile>
#include <boost/filesystem.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include "AppUtils/AppConfig.h"
#include "AppUtils/AppPaths.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "WinEmu/ProcessWaitable.h"
#include "Platform/PrivateFiles.h"
#include "Platform/StackTrace.h"
#include "SonorelControl/SncClient.h"
#include "TarselAppSetup/AppSetup.h"
#include "Utils/FileSystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadContext.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "PjShared/PjsExecApi.h"
#include "PjsAudioDev/MatchPjAndSysAudioDevs.h"
#include "PlatformMedia/PlatformAudio.h"
#include "PlatformMedia/PlatformAudioDeviceVolume.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"
#include "VdiSonorel/AudioControl.h"
#include "VdiSonorel/ClientInfo.h"
#include "VdiSonorel/MicDeviceLevel.h"
#include "VdiSonorel/PjMedia.h"
#include "VdiSonorel/CrashTestHooks.h"
#include "VdiSonorel/PrintConsoleLine.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgTimer.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"

namespace VdiSonorel
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // Milliseconds between the transport stop and the exit, used when SN_DelayExit is absent
        // or not a whole number, or when there is no configuration to read it from.
        const int c_defaultDelayExitMs = 5000;
        const std::uint32_t c_volumeUpdateDelayMs = 100;

        // Used where the system's sound server cannot be reached: every operation fails.
        class AudioDeviceVolumeDummy : public PlatformMedia::IAudioDeviceVolumeCtrl
        {
        public:
            Utils::NotificationHandle SubscribeVolumeChanges(const Utils::ThreadContext&, PlatformMedia::AudioDeviceType,
                                                             const std::wstring&, const VolumeFn&) override
            {
                // UpdateSrvVolCtrl tests the handle it gets back and logs a warning when it is
                // empty, so a missing subscription does not stop a device switch.
                return Utils::NotificationHandle();
            }
            boost::shared_ptr<Utils::IVirtualDestroy> CreateMuteOtherSounds(CvLogV2::Log&, const std::wstring&) override
            {
                return boost::shared_ptr<Utils::IVirtualDestroy>();
            }
            // The -1 is passed on as it is: UpdateSrvVolCtrl puts it in the level report, so the
            // controller receives a negative volume when there is none to read.
            float GetVolume(PlatformMedia::AudioDeviceType, const std::wstring&) override { return -1.0f; }
            // On false, OnSetDevVolume logs a warning and leaves its timer alone, so no level
            // report follows.
            bool SetVolume(PlatformMedia::AudioDeviceType, const std::wstring&, float) override { return false; }
            float GetSystemBoost(PlatformMedia::AudioDeviceType, const std::wstring&) override { return -1.0f; }
        };

        namespace Match = PjsAudioDev::MatchPjAndSysAudioDevs;

        // A known UI name gives its PJ name, an empty or unknown one gives the default device, and
        // a list without a default gives an empty string. A request for a headset that has been
        // unplugged therefore lands on the default device and does not fail.
        std::wstring ResolveToPjNameOrDefault(const Match::AudioDevList& list, const std::wstring& uiName)
        {
            if (!uiName.empty() && list.FindByUiName(uiName) >= 0)
                return list.ResolveToPjName(uiName);
            // A negative index means that the list has no default, so its name must not be asked
            // for. Callers test the result for empty before they use it.
            if (list.DefaultIndex() < 0)
                return std::wstring();
            return list.GetDefaultPjName();
        }

        // m_default is a position in the list, so the devices are copied in order and none is left
        // out: with a default index of 2, the receiver has to find that device third in m_devices.
        SonorelControl::AudioDeviceList ToRecord(const Match::AudioDevList& list)
        {
            SonorelControl::AudioDeviceList rec;
            for (const Match::AudioDevList::Entry& e : list.Entries())
            {
                SonorelControl::AudioDevice d;
                d.m_pjName = e.m_pjName;
                d.m_uiName = e.m_uiName;
                rec.m_devices.push_back(d);
            }
            rec.m_input = list.IsInput();
            rec.m_default = list.DefaultIndex();
            return rec;
        }

        // Belongs to the message thread that is current at construction. The connection set-up and
        // the exit steps are posted to that thread with PutFunctor, so they run after the client's
        // callback has returned. The media side is replaced as a whole by each device switch, so
        // no pointer or reference into it may be kept across HotSwitchDev.
        class Sonorel : public iCore::MsgObject, public SonorelControl::ISncClientEvents
        {
        public:
            // Sets up everything but the media side, which stays null until OnConnected has run.
            // The volume object is made before the audio control, whose level callbacks
            // dereference it.
            Sonorel(const SonorelControl::SncTranspSettings& settings, std::int64_t parentPid, bool selfDestroy)
                : iCore::MsgObject(iCore::CurrentMsgThread(), iCore::MsgObject::ThreadOwns),
                  m_log(CvLogV2::GetRootLog(), "Sonorel"),
                  m_selfDestroy(selfDestroy),
                  m_threadContext(getMsgThread().CreateContext()),
                  m_transpSettings(settings)
            {
                if (AppUtils::AppConfigInstanceInitialized())
                    m_crashTest = std::make_unique<CrashTestHooks>(AppUtils::AppConfigInstance());
                m_waitLoop = std::make_unique<UtilsHL::iCoreWaitLoop>(
                    [](const std::string& s) { PrintConsoleLine(s); }, true, UtilsHL::iCoreWaitLoop::EventFn());

                Platform::OpenProcessWaitableResult parent =
                    Platform::OpenProcessWaitable(static_cast<pid_t>(static_cast<std::uint32_t>(parentPid)));
                // If the parent process cannot be opened, no wait item is registered and the
                // engine runs on without following the parent's end.
                if (parent.waitable)
                {
                    std::vector<UtilsHL::WaitItem> items(1);
                    items[0].m_type = UtilsHL::WaitEventType::Parent;
                    items[0].m_wait = std::move(parent.waitable);
                    m_waitLoop->Wait(std::move(items));
                }

                // The pointer is to the member copy of the settings, which lives as long as this
                // object; the constructor's argument is only borrowed from the caller.
                m_client = SonorelControl::CreateSncClient(m_log, *this, &m_transpSettings);

                // Both branches leave m_devVolume set, which is why the rest of the class uses it
                // without a null check.
                if (PlatformMedia::IsAudioDeviceApiSupported())
                    m_devVolume = std::make_unique<PlatformMedia::AudioDeviceVolume>();
                else
                {
                    m_devVolume = std::make_unique<AudioDeviceVolumeDummy>();
                    m_log.Add(Tags().Warning, "AudioDeviceVolume can`t be used.");
                }
                // Unlike m_devVolume, the watcher may stay null. CurrentDeviceIfPresent checks for
                // that, and BuildAudioDevList is handed the raw pointer either way.
                if (PlatformMedia::AudioDeviceWatcher::IsSupported())
                    m_devWatcher = std::make_unique<PlatformMedia::AudioDeviceWatcher>(m_log, getMsgThread(),
                                                                                      [this] { OnSndDevChanged(); });
                else
                    m_log.Add(Tags().Warning,
                              "AudioDeviceWatcher can`t be used. Device switching on fly are not supported.");
                // The callbacks read m_sysMic when they are called, not here, so they follow each
                // device switch without being set up again.
                m_audioControl = std::make_unique<AudioControl>(
                    m_log, [this] { return GetMicDeviceLevel(); }, [this](int level) { SetMicLevel(level); });
            }

            ~Sonorel() override
            {
                // The media side first: its driver's capture thread calls m_audioControl, and
                // its players and tracker report through m_client, until it is gone.
                m_pjMedia.reset();
                m_waitLoop.reset();
                m_crashTest.reset();
                // Its level callbacks dereference m_devVolume, so it has to go before the volume
                // object does.
                m_audioControl.reset();
                // The subscription is dropped before the object that issued it, and while
                // m_client, which its callback sends through, still exists.
                m_spkVolumeObserver.reset();
                m_devVolume.reset();
                m_devWatcher.reset();
                // Released last: the watcher's callback asks the client for its transport state,
                // and the volume observer reports through it.
                m_client.reset();
            }

            // ISncClientEvents
            void OnStateChanged() override
            {
                const SonorelControl::TranspStateInfo state = m_client->GetTranspState();
                m_log.Add(Tags().Info, L"OnStateChanged, state: {}", state.ToString());
                PrintConsoleLine(state.ToString());
                // Neither branch builds the media side or disconnects inside the client's
                // callback; both post that work. Any reported state other than Connected leads to
                // the exit, not just a lost connection.
                if (state.m_state == SonorelControl::TranspState(SonorelControl::TranspState::Connected))
                    PutFunctor([this] { OnConnected(); });
                else
                    RequestExit();
            }

            void OnStartStream(const SonorelControl::StreamStartData& data) override
            {
                PrintConsoleLine(fmt::format(L"stream is started '{}'", Utils::Utf8ToUnicode(data.m_name)));
                // Capturing data by reference is sound because TryExec runs the functor before it
                // returns.
                if (HasMedia("StartStream")) TryExec([this, &data] { m_pjMedia->StartStream(data); }, "StartStream");
                // Called whatever the outcome. A start that threw, or that met no media side, is
                // recorded as refused, and a successful one clears an older refusal of the same
                // name.
                NoteStreamOutcome(data.m_name);
            }
            void OnStopStream(const SonorelControl::StreamStopData& data) override
            {
                PrintConsoleLine(fmt::format(L"stream is stopped '{}'", Utils::Utf8ToUnicode(data.m_name)));
                if (!HasMedia("StopStream")) return;
                // The controller stops what it started, whether or not the engine could make it.
                const auto refused = std::find(m_refusedStreams.begin(), m_refusedStreams.end(), data.m_name);
                // A live stream takes precedence over a remembered refusal: if the engine has a
                // stream of that name, it is removed as usual and cannot be left running.
                if (refused != m_refusedStreams.end() && !m_pjMedia->FindStream(data.m_name))
                {
                    // One refusal answers one stop. A second stop of the same name is passed to
                    // RemoveStream.
                    m_refusedStreams.erase(refused);
                    m_log.Add(Tags().Info, "StopStream '{}': the stream was refused, nothing to stop", data.m_name);
                    return;
                }
                TryExec([this, &data] { m_pjMedia->RemoveStream(data.m_name, false); }, "StopStream");
            }
            void OnGlobalStateChanged(const SonorelControl::GlobalState& data) override
            {
                PrintConsoleLine(fmt::format("global state is changed, muted: {}, MicTracking {}", data.m_muted,
                                             data.m_micTrackiinkEnabled));
                // Kept whatever comes first: a user who muted before the media side was up
                // must not be heard on the first call.
                m_globalState = data;
                // Tells HotSwitchDev that m_globalState holds a real request and not just its
                // initial value, so the first media side receives it as well.
                m_globalStateAsked = true;
                if (!m_pjMedia)
                {
                    m_log.Add(Tags().Info, "GlobalState kept until the media side is up");
                    return;
                }
                m_pjMedia->SetGlobalState(data);
            }
            void OnSendDtmf(const SonorelControl::DtmfData& data) override
            {
                PrintConsoleLine(fmt::format(L"send dtmf to stream {}", Utils::Utf8ToUnicode(data.m_streamName)));
                // Checked before TryExec, which handles exceptions only: using a null media side
                // would not throw one.
                if (!HasMedia("SendDtmf")) return;
                TryExec([this, &data] { m_pjMedia->SendDtmf(data); }, "SendDtmf");
            }
            void OnCreateDtmfPlayer(const SonorelControl::DtmfPlayer& data) override
            {
                PrintConsoleLine(fmt::format("create dtmf player '{}': '{}' offs {}", data.m_name, data.m_dtmf,
                                             data.m_withOffset));
                if (!HasMedia("CreateDtmfPlayer")) return;
                TryExec([this, &data] { m_pjMedia->CreateDtmfPlayer(data); }, "CreateDtmfPlayer");
            }
            void OnSetDtmfDetector(const SonorelControl::DtmfDetector& data) override
            {
                PrintConsoleLine(fmt::format("set dtmf detector '{}': {}", data.m_name, data.m_start));
                if (!HasMedia("SetDtmfDetector")) return;
                TryExec([this, &data] { m_pjMedia->SetDtmfDetector(data); }, "SetDtmfDetector");
            }
            void OnSetAudioDevice(const SonorelControl::SetAudioDeviceRequest& data) override
            {
                m_log.Add(Tags().Info, "OnSetAudioDevice");
                // A switch rebuilds the media side and interrupts its streams, so a request for
                // the pair already in use is skipped. With microphone A and speakers B open, a
                // request for A and B does nothing, while A and C rebuilds. An empty name, meaning
                // the default, never equals the name of an open device, so it does go through the
                // switch.
                if (data.m_microphone.m_uiName == m_sysMic && data.m_speaker.m_uiName == m_sysSpk)
                {
                    m_log.Add(Tags().Warning, "OnSetAudioDevice skipped. Device name is same.");
                    return;
                }
                // The lists are not sent again: the request picks among the devices and does not
                // alter which ones exist.
                HotSwitchDev(data.m_microphone.m_uiName, data.m_speaker.m_uiName, false);
            }
            void OnSetSpkDigitalLevel(const SonorelControl::SetSpkDigitalLevel& data) override
            {
                // pjsua is never initialised: the call finds no conference and changes nothing.
                PjShared::Helpers::PjsExecApi(
                    m_log, [] { return static_cast<int>(PJ_EINVAL); },
                    fmt::format(L"pjsua_conf_adjust_tx_level Level:{}", data.m_level), false);
            }
            void OnSetMicDigitalLevel(const SonorelControl::SetMicDigitalLevel& data) override
            {
                PjShared::Helpers::PjsExecApi(
                    m_log, [] { return static_cast<int>(PJ_EINVAL); },
                    fmt::format(L"pjsua_conf_adjust_rx_level Level:{}", data.m_level), false);
            }
            // The new level is not reported from here. The timer leads to UpdateSrvVolCtrl, which
            // reads the volume back from the current speakers, so the controller learns what the
            // device holds and not what was asked for. Requests at 0, 40 and 80 ms leave one
            // timer, which fires at about 180 ms and sends one report.
            void OnSetDevVolume(const SonorelControl::DevVolume& data) override
            {
                m_log.Add(Tags().Info, L"OnSetDevVolume Type: {} Name: {} ", data.m_deviceType, data.m_deviceName);
                const bool ok = m_devVolume->SetVolume(static_cast<PlatformMedia::AudioDeviceType>(data.m_deviceType),
                                                       data.m_deviceName, data.m_deviceVolume);
                // One answer for a burst: each request restarts the same timer.
                if (ok)
                    m_volumeTimer.Start(c_volumeUpdateDelayMs, false);
                else
                    m_log.Add(Tags().Warning, "SetVolume failed");
            }
            void OnEnableMicTracking(const SonorelControl::MicLevelTrackingEnable& data) override
            {
                // Without a media side the request is dropped and the stored tracking flag keeps
                // its value, whereas a global state is kept for later.
                if (!m_pjMedia)
                {
                    m_log.Add(Tags().Warning, "Can`t EnableMicTracking({}). No pjMedia.", data.m_enable);
                    return;
                }
                m_pjMedia->EnableMicTracking(data.m_enable);
                // A device switch restores tracking from the global state: it follows the
                // controller's last word, whichever request carried it.
                m_globalState.m_micTrackiinkEnabled = data.m_enable;
            }
            void OnAgcEnable(const SonorelControl::AgcCtrl& data) override
            {
                if (!m_pjMedia)
                {
                    m_log.Add(Tags().Warning, "Can`t OnAgcEnable({}). No pjMedia.", data.m_enable);
                    return;
                }
                m_log.Add(Tags().Info, "OnAgcEnable {}", data.m_enable);
                // Having a media side does not guarantee a driver: HotSwitchDev leaves the sound
                // side closed when it finds no device to open.
                if (!m_pjMedia->ProxyDrv())
                {
                    m_log.Add(Tags().Warning, "Can`t ctrl SetAgcEnable. Driver not ready!");
                    return;
                }
                m_log.Add(Tags().Info, "SetAgcEnable {}", data.m_enable);
                m_pjMedia->ProxyDrv()->LockProfile()->m_agcEnabled = data.m_enable;
            }
            void OnPlayFile(const SonorelControl::TestAudioDev&) override
            {
                if (!m_pjMedia)
                {
                    m_log.Add(Tags().Warning, "Can`t OnPlayFile. No pjMedia.");
                    return;
                }
                m_log.Add(Tags().Info, "OnPlayFile.");
                const std::wstring path = TestSpkFilePath();
                // The path is the one OnSpkMp3 writes to. It is empty when the application setup
                // is not initialised or the folder was refused, and the file itself is absent
                // until a ringtone has been saved.
                if (path.empty() || !Utils::CheckRegularFile(path))
                {
                    m_log.Add(Tags().Warning, L"Can`t play. File {} not found", path);
                    return;
                }
                m_pjMedia->PlayTestSpk(path);
            }
            void OnSpkMp3(const SonorelControl::SpkMp3Binary& data) override
            {
                m_log.Add(Tags().Info, "OnSpkMp3 Size:{}", data.m_data.Size());
                // An empty ringtone carries nothing to play; the file on disk stays as it was.
                if (data.m_data.IsEmpty())
                {
                    m_log.Add(Tags().Warning, "OnSpkMp3 refused: no data");
                    return;
                }
                const std::wstring path = TestSpkFilePath();
                // Our own file only: a link or another user's file planted at the name is refused.
                QFile file(QString::fromStdWString(path));
                // An empty path gives -1 without touching the disk, so a refused folder and a
                // refused file end alike: nothing is opened and the log shows success as false.
                const int fd =
                    path.empty() ? -1 : Platform::OpenPrivateFile(QFile::encodeName(file.fileName()).toStdString());
                // AutoCloseHandle hands the descriptor to the QFile, which then closes it. If the
                // open fails, that has not happened and the descriptor is closed by hand on the
                // next line. Testing fd first keeps -1 away from QFile.
                const bool open = fd >= 0 && file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
                if (fd >= 0 && !open) ::close(fd);
                bool success = false;
                if (open)
                {
                    // writeRawData adds no length prefix, so the file holds the received bytes and
                    // nothing else. It returns the number written or -1: for 4096 bytes, a result
                    // of 1000 or of -1 differs from size and leaves success false.
                    QDataStream out(&file);
                    const int size = static_cast<int>(data.m_data.Size());
                    // Flushed before it is reported: a success is a file whole on disk.
                    success = out.writeRawData(reinterpret_cast<const char*>(data.m_data.Data()), size) == size &&
                              file.flush();
                }
                m_log.Add(Tags().Info, L"OnSpkMp3 SaveFile as '{}' open:{} write success:{}", path, open, success);
            }

        private:
            bool HasMedia(const char* request)
            {
                // The media side is made by the queued connection set-up: a request that
                // comes before it has nothing to act on and is dropped, not a crash.
                if (m_pjMedia)
                    return true;
                m_log.Add(Tags().Warning, "{} dropped: no media side yet", request);
                return false;
            }

            void OnConnected()
            {
                SendClientInfo();
                // The two empty names select the default devices, and true sends the device lists
                // to the controller along with this first switch.
                HotSwitchDev(std::wstring(), std::wstring(), true);
            }

            // Switches by replacing the whole media side: it saves what has to survive, destroys
            // the old one, builds a new one, opens the devices and then restores the global state,
            // the RTP streams, the DTMF players and the detectors, in that order. An empty or
            // unknown device name falls back to the default device. With sendLists the controller
            // also gets the current device lists.
            void HotSwitchDev(const std::wstring& mic, const std::wstring& spk, bool sendLists)
            {
                m_log.Add(Tags().Info, L"HotSwitchDev to sys mic:'{}', spk:'{}'", mic, spk);
                // The RTP streams that exist and the global state outlive the media side they
                // ran on; a state asked for before there was a media side applies to the first.
                const std::vector<SonorelControl::StreamStartData> streams =
                    m_pjMedia ? m_pjMedia->RtpStreams() : std::vector<SonorelControl::StreamStartData>();
                // On a first switch with no earlier request, m_globalState holds only its initial
                // value and there is nothing to restore.
                const bool restoreState = m_pjMedia != nullptr || m_globalStateAsked;
                // Each stream gets its own port back: the peers send there. The DTMF players
                // carry on with the keys they had not begun, the detectors keep listening.
                std::vector<unsigned> ports;
                PjMedia::LocalStreams local;
                if (m_pjMedia)
                {
                    // The ports are collected in the order of streams, and the restart loop relies
                    // on that pairing: if streams[1] ran on port 4002, ports[1] is 4002 and is
                    // passed back as its port.
                    for (const SonorelControl::StreamStartData& data : streams)
                        ports.push_back(m_pjMedia->RtpPort(data.m_name));
                    local = m_pjMedia->SaveLocalStreams();
                }
                // Keeps ports[i] valid for each streams[i], whichever way the branch above went.
                ports.resize(streams.size(), 0);
                // The old media side must be gone before the new one is built. Without this reset,
                // the assignment below would construct the new object while the old one still held
                // its ports and sound device, and the streams are about to ask for those same
                // ports.
                m_pjMedia.reset();
                m_pjMedia = std::make_unique<PjMedia>(m_log, *m_client, m_audioControl.get());

                // Read afresh on each switch, so a device plugged in since the last one can be
                // found by its name.
                const Match::AudioDevList inputs = Match::BuildAudioDevList(m_log, m_devWatcher.get(), true);
                const Match::AudioDevList outputs = Match::BuildAudioDevList(m_log, m_devWatcher.get(), false);
                if (sendLists)
                {
                    SonorelControl::AudioDeviceListUpdate lists;
                    lists.m_speakers = ToRecord(outputs);
                    lists.m_microphones = ToRecord(inputs);
                    m_client->SendAudioDeviceListUpdate(lists);
                    m_log.Add(Tags().Info, L"Send list to srv: {}; {}", inputs.ToString(), outputs.ToString());
                }
                const std::wstring pjMic = ResolveToPjNameOrDefault(inputs, mic);
                const std::wstring pjSpk = ResolveToPjNameOrDefault(outputs, spk);
                m_log.Add(Tags().Info, L"Switching to resolved pj mic={} spk={}", pjMic, pjSpk);
                // The name comes from the device that was chosen, not from the argument. If
                // "Headset" was asked for but is missing and the default is "Built-in", m_sysSpk
                // becomes "Built-in", and the volume calls and the same-device check work with
                // that.
                m_sysSpk = pjSpk.empty() ? std::wstring() : outputs.ResolveToUiName(pjSpk);
                m_sysMic = pjMic.empty() ? std::wstring() : inputs.ResolveToUiName(pjMic);
                // Without any playback device the driver cannot open: the engine stays up
                // without a sound side and refuses streams, until the devices change. A
                // microphone alone is refused by the media side itself.
                if (HasPlaybackDevice() || !pjMic.empty())
                    m_pjMedia->SetSndDevice(pjMic, pjSpk);
                else
                    m_log.Add(Tags().Error, "No playback device: the sound side stays closed");

                m_log.Add(Tags().Info, "Restarts {} streams and restore global state...", streams.size());
                // The state goes first: a new media side starts unmuted, and a stream or player
                // made before the mute would send a muted user's first frames to the peer.
                if (restoreState)
                {
                    m_pjMedia->SetGlobalState(m_globalState);
                    m_log.Add(Tags().Info, "Restore state muted={}", m_globalState.m_muted);
                }
                for (std::size_t i = 0; i < streams.size(); ++i)
                {
                    // Each start is guarded separately, so one that throws does not keep the
                    // remaining streams from being restored, although TryExec then also requests
                    // the exit.
                    TryExec([this, &streams, &ports, i] { m_pjMedia->StartStream(streams[i], ports[i]); }, "StartStream");
                    // A stream that could not be made again is noted as refused, so the
                    // controller's later stop of it is logged and not treated as an error.
                    NoteStreamOutcome(streams[i].m_name);
                }
                for (const SonorelControl::DtmfPlayer& p : local.m_dtmfPlayers)
                    TryExec([this, &p] { m_pjMedia->CreateDtmfPlayer(p); }, "CreateDtmfPlayer");
                for (const std::string& name : local.m_dtmfDetectors)
                    TryExec([this, &name] {
                        // Detectors are saved by name only, so a start request is rebuilt here in
                        // the form the controller would have sent.
                        SonorelControl::DtmfDetector d;
                        d.m_name = name;
                        d.m_start = true;
                        m_pjMedia->SetDtmfDetector(d);
                    }, "SetDtmfDetector");
                m_log.Add(Tags().Info, "HotSwitchDev complete.");
                // The speakers may have changed: the volume observer is still tied to the former
                // device, and the controller needs the level of the new one.
                UpdateSrvVolCtrl();
            }

            // Asks pjmedia about each of its devices and stops at the first that can play. An
            // entry with output_count 0, such as a plain microphone, does not count, and neither
            // does one whose information cannot be read.
            static bool HasPlaybackDevice()
            {
                const unsigned count = pjmedia_aud_dev_count();
                for (unsigned i = 0; i < count; ++i)
                {
                    pjmedia_aud_dev_info info;
                    // The status is tested first because info is filled in only by a successful
                    // call.
                    if (pjmedia_aud_dev_get_info(static_cast<pjmedia_aud_dev_index>(i), &info) == PJ_SUCCESS &&
                        info.output_count > 0)
                        return true;
                }
                return false;
            }

            void OnSndDevChanged()
            {
                m_log.Add(Tags().Info, "OnSndDevChanged");
                // Before the first set-up there is nothing to rebuild, and HotSwitchDev will read
                // the devices then anyway. Outside the connected state, the exit has been
                // requested and a rebuild would serve nobody.
                if (!m_pjMedia ||
                    m_client->GetTranspState().m_state != SonorelControl::TranspState(SonorelControl::TranspState::Connected))
                {
                    m_log.Add(Tags().Info, "NOP PjMedia not active");
                    return;
                }
                // A device that has gone yields an empty name and so falls back to the default,
                // while the other one keeps its name. Unplugging the speakers moves playback to
                // the default speakers and leaves the microphone as it was.
                HotSwitchDev(CurrentDeviceIfPresent(PlatformMedia::adtMicrophone),
                             CurrentDeviceIfPresent(PlatformMedia::adtSpeakers), true);
            }

            // Returns a copy, so the names that HotSwitchDev receives by reference stay unchanged
            // while it assigns m_sysMic and m_sysSpk.
            std::wstring CurrentDeviceIfPresent(PlatformMedia::AudioDeviceType type)
            {
                // Without a watcher there is no list to confirm the device against, so the default
                // is asked for.
                if (!m_devWatcher)
                    return std::wstring();
                // Any type other than the microphone is taken as the speakers.
                const std::wstring& current = type == PlatformMedia::adtMicrophone ? m_sysMic : m_sysSpk;
                for (const PlatformMedia::AudioDevice& d : m_devWatcher->GetDevices(type))
                    if (d.m_displayName == current)
                        return current;
                return std::wstring();
            }

            void OnVolumeTimer(iCore::IMsgTimer*) { UpdateSrvVolCtrl(); }

            void UpdateSrvVolCtrl()
            {
                m_log.Add(Tags().Info, L"UpdateSrvVolCtrl for device '{}'", m_sysSpk);
                // Subscribing comes before reading the volume below: a change between the two
                // steps then reaches the callback, while the reverse order could lose it. The
                // message thread's context goes with the subscription because the callback reads
                // m_sysSpk without a lock, and this thread rewrites that name on a switch.
                m_spkVolumeObserver = m_devVolume->SubscribeVolumeChanges(
                    m_threadContext, PlatformMedia::adtSpeakers, m_sysSpk,
                    [this](const PlatformMedia::AudioDeviceVolumeInfo& info) {
                        SonorelControl::DevVolume v;
                        v.m_deviceType = static_cast<std::int32_t>(info.m_type);
                        v.m_deviceName = m_sysSpk;
                        v.m_deviceVolume = info.m_volume;
                        m_client->SendPlatformDevLevelChaned(v);
                    });
                if (!m_spkVolumeObserver)
                    m_log.Add(Tags().Warning, L"Can`t create volume observer for '{}'", m_sysSpk);
                // The present level is sent even when no observer could be made, so the controller
                // has a value to show after each switch.
                SonorelControl::DevVolume v;
                v.m_deviceType = static_cast<std::int32_t>(PlatformMedia::adtSpeakers);
                v.m_deviceName = m_sysSpk;
                v.m_deviceVolume = m_devVolume->GetVolume(PlatformMedia::adtSpeakers, m_sysSpk);
                m_client->SendPlatformDevLevelChaned(v);
            }

            // The namespace has to be spelled out: an unqualified name would find this member,
            // which takes no arguments, and hide the free function.
            int GetMicDeviceLevel() { return VdiSonorel::GetMicDeviceLevel(m_log, *m_devVolume, m_sysMic); }

            void SetMicLevel(int level)
            {
                // m_sysMic and m_devVolume are used without a lock, so a level change has to
                // arrive on the message thread.
                ESS_ASSERT(getMsgThread().InCurrentThreadContext());
                SetMicDeviceLevel(m_log, *m_devVolume, m_sysMic, level);
            }

            void SendClientInfo()
            {
                SonorelControl::ClientInfo info;
                info.m_jsonInfo = ClientInfoJson();
                const std::wstring spk = TestSpkFilePath();
                // Lets the controller know whether a ringtone saved earlier is still on disk. An
                // empty path counts as no file.
                info.m_ringtonExists = !spk.empty() && Utils::CheckRegularFile(spk);
                m_client->SendClientInfo(info);
            }

            // Saving, playing and reporting the ringtone all take their path from here, so they
            // agree on one file. Each call also has the folder made private, and an empty result
            // means that there is no usable path, which each caller checks before touching the
            // file.
            std::wstring TestSpkFilePath()
            {
                if (!TarselAppSetup::AppSetupInstanceInitialized())
                    return std::wstring();
                const AppUtils::AppPaths& paths = TarselAppSetup::AppSetupInstance().Paths();
                const boost::filesystem::path folder = paths.DataPath() / "download" / "ringtons";
                // MakePrivate returns the reason for a refusal as text, so an empty string is the
                // success case.
                const std::string refused = paths.MakePrivate(folder);
                if (!refused.empty())
                {
                    m_log.Add(Tags().Error, L"Can`t create path {}: {}", folder.wstring(),
                              Utils::LocaleStringToUnicode(refused));
                    return std::wstring();
                }
                return (folder / "TestSpk.mp3").wstring();
            }

            void RequestExit()
            {
                m_log.Add(Tags().Info, "RequestExit selfDestroy={}", m_selfDestroy);
                // Posted and not called directly, because this method also runs inside the
                // client's callbacks. The queue keeps the order: the transport stops first and the
                // exit comes after it.
                PutFunctor([this] { StopTransport(); });
                const int delayMs = DelayExitMs();
                // The delay is itself started from the queue, so it counts from the transport stop
                // and not from the request. With 5000, DoExit runs about five seconds after the
                // stop; with 0 or a negative value it follows at once.
                if (delayMs <= 0)
                    PutFunctor([this] { DoExit(); });
                else
                    PutFunctor([this, delayMs] { RunDelayed([this] { DoExit(); }, delayMs, false); });
            }

            int DelayExitMs()
            {
                if (!AppUtils::AppConfigInstanceInitialized())
                    return c_defaultDelayExitMs;
                const boost::optional<std::string> raw = AppUtils::AppConfigInstance().RawValue("SN_DelayExit");
                // An absent value is the normal case and gives the default without a warning.
                if (!raw)
                    return c_defaultDelayExitMs;
                // A value that is not a whole number keeps the default: the exit must not fail.
                try
                {
                    // A value of " 3000 " is trimmed and gives 3000, while "3s" is not a whole
                    // number and gives 5000 with a warning. A negative number is returned as it
                    // is, and RequestExit treats it as no delay.
                    return LexicalCast<int>(Utils::Trim(*raw));
                }
                catch (const std::exception&)
                {
                    m_log.Add(Tags().Warning, "SN_DelayExit '{}' is not a number, {} ms used", *raw,
                              c_defaultDelayExitMs);
                    return c_defaultDelayExitMs;
                }
            }

            void StopTransport()
            {
                m_log.Add(Tags().Info, "Exit requested - stop transport");
                m_client->Disconnect();
            }

            void DoExit()
            {
                // When it ends by itself, the object stops its message thread, which owns and
                // deletes it. Otherwise it only breaks the wait loop, the same one that watches
                // the parent process, and does not stop the thread.
                if (m_selfDestroy)
                {
                    m_log.Add(Tags().Info, "Break thread ()");
                    getMsgThread().RequestStop();
                }
                else
                {
                    m_log.Add(Tags().Info, "Delayed exit");
                    m_waitLoop->Break(UtilsHL::WaitEventType::RequestExit);
                }
            }

            // A stream name asked for that did not become a stream is kept as refused (a bounded
            // number, the oldest forgotten first), so that the controller's later stop of it
            // is not taken for a stop of nothing.
            void NoteStreamOutcome(const std::string& name)
            {
                // Any earlier entry goes first, so a name is held at most once and a repeated
                // refusal moves to the newest end.
                const auto i = std::find(m_refusedStreams.begin(), m_refusedStreams.end(), name);
                if (i != m_refusedStreams.end()) m_refusedStreams.erase(i);
                // A missing media side counts as a refusal too, as no stream can have been made.
                if (m_pjMedia && m_pjMedia->FindStream(name)) return;
                // With 64 names held, the next refusal pushes out the oldest; a late stop of that
                // one is then passed to RemoveStream.
                if (m_refusedStreams.size() >= c_refusedStreamsKept) m_refusedStreams.pop_front();
                m_refusedStreams.push_back(name);
            }

            // Runs fn before returning and does not store it, so callers may capture locals and
            // arguments by reference. A std::exception is logged and turned into an engine exit
            // here, so it does not travel up into the client's callback.
            void TryExec(const std::function<void()>& fn, const std::string& name)
            {
                ESS_ASSERT(fn);
                try
                {
                    fn();
                }
                catch (const std::exception& e)
                {
                    std::string trace;
                    Platform::GetStackTrace(trace);
                    m_log.Add(Tags().Error, L"Exception while executing '{}': {}\nat: {}", Utils::Utf8ToUnicode(name),
                              Utils::Utf8ToUnicode(e.what()), Utils::Utf8ToUnicode(trace));
                    RequestExit();
                }
            }

            CvLogV2::Log m_log;
            std::unique_ptr<SonorelControl::ISncClient> m_client;
            // Chooses how DoExit ends the engine: by stopping the message thread, or by breaking
            // the wait loop.
            bool m_selfDestroy;
            Utils::ThreadContext m_threadContext;
            SonorelControl::SncTranspSettings m_transpSettings;
            // Null until the first HotSwitchDev and a different object after each later one.
            std::unique_ptr<PjMedia> m_pjMedia;
            // The last global state asked for, restored by every device switch.
            SonorelControl::GlobalState m_globalState;
            bool m_globalStateAsked = false;
            static constexpr std::size_t c_refusedStreamsKept = 64;
            // Oldest refusal at the front, without duplicates; NoteStreamOutcome maintains both.
            std::deque<std::string> m_refusedStreams;
            iCore::MsgTimer m_volumeTimer{this, &Sonorel::OnVolumeTimer};
            std::unique_ptr<PlatformMedia::AudioDeviceWatcher> m_devWatcher;
            std::unique_ptr<PlatformMedia::IAudioDeviceVolumeCtrl> m_devVolume;
            // Replaced by each UpdateSrvVolCtrl, so it belongs to the speakers in m_sysSpk at that
            // time.
            Utils::NotificationHandle m_spkVolumeObserver;
            // UI names of the devices chosen by the last switch, after any fallback to the
            // default; empty where no device was found.
            std::wstring m_sysSpk;
            std::wstring m_sysMic;
            // Made once and lent to each media side in turn, so it must outlive whichever one is
            // current.
            std::unique_ptr<AudioControl> m_audioControl;
            std::unique_ptr<CrashTestHooks> m_crashTest;
            std::unique_ptr<UtilsHL::iCoreWaitLoop> m_waitLoop;
        };
    }

    void CreateSonorel(const SonorelControl::SncTranspSettings& settings, std::int64_t parentPid, bool selfDestroy)
    {
        // Owned by the message thread, which deletes it when it ends.
        new Sonorel(settings, parentPid, selfDestroy);
    }
}
