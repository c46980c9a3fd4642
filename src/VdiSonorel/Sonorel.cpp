#include "VdiSonorel/Sonorel.h"

#include <exception>
#include <memory>
#include <string>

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
#include "Platform/ProcessWaitable.h"
#include "Platform/StackTrace.h"
#include "SonorelControl/SncClient.h"
#include "TarselAppSetup/AppSetup.h"
#include "Utils/FileSystem.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadContext.h"
#include "UtilsHL/iCoreWaitLoop.h"
#include "VdiSonorel/ClientInfo.h"
#include "VdiSonorel/CrashTestHooks.h"
#include "VdiSonorel/PrintConsoleLine.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"

namespace VdiSonorel
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        const int c_defaultDelayExitMs = 5000;

        class Sonorel : public iCore::MsgObject, public SonorelControl::ISncClientEvents
        {
        public:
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
                if (parent.waitable)
                {
                    std::vector<UtilsHL::WaitItem> items(1);
                    items[0].m_type = UtilsHL::WaitEventType::Parent;
                    items[0].m_wait = std::move(parent.waitable);
                    m_waitLoop->Wait(std::move(items));
                }

                m_client = SonorelControl::CreateSncClient(m_log, *this, &m_transpSettings);
            }

            ~Sonorel() override
            {
                m_waitLoop.reset();
                m_crashTest.reset();
                m_client.reset();
            }

            // ISncClientEvents
            void OnStateChanged() override
            {
                const SonorelControl::TranspStateInfo state = m_client->GetTranspState();
                m_log.Add(Tags().Info, L"OnStateChanged, state: {}", state.ToString());
                PrintConsoleLine(state.ToString());
                if (state.m_state == SonorelControl::TranspState(SonorelControl::TranspState::Connected))
                    PutFunctor([this] { OnConnected(); });
                else
                    RequestExit();
            }

            void OnStartStream(const SonorelControl::StreamStartData& data) override
            {
                PrintConsoleLine(fmt::format(L"stream is started '{}'", Utils::Utf8ToUnicode(data.m_name)));
                DropWithoutMedia("StartStream");
            }
            void OnStopStream(const SonorelControl::StreamStopData& data) override
            {
                PrintConsoleLine(fmt::format(L"stream is stopped '{}'", Utils::Utf8ToUnicode(data.m_name)));
                DropWithoutMedia("StopStream");
            }
            void OnGlobalStateChanged(const SonorelControl::GlobalState& data) override
            {
                PrintConsoleLine(fmt::format("global state is changed, muted: {}, MicTracking {}", data.m_muted,
                                             data.m_micTrackiinkEnabled));
                DropWithoutMedia("GlobalState");
            }
            void OnSendDtmf(const SonorelControl::DtmfData& data) override
            {
                PrintConsoleLine(fmt::format(L"send dtmf to stream {}", Utils::Utf8ToUnicode(data.m_streamName)));
                DropWithoutMedia("SendDtmf");
            }
            void OnCreateDtmfPlayer(const SonorelControl::DtmfPlayer& data) override
            {
                PrintConsoleLine(fmt::format("create dtmf player '{}': '{}' offs {}", data.m_name, data.m_dtmf,
                                             data.m_withOffset));
                DropWithoutMedia("CreateDtmfPlayer");
            }
            void OnSetDtmfDetector(const SonorelControl::DtmfDetector& data) override
            {
                PrintConsoleLine(fmt::format("set dtmf detector '{}': {}", data.m_name, data.m_start));
                DropWithoutMedia("SetDtmfDetector");
            }
            void OnSetAudioDevice(const SonorelControl::SetAudioDeviceRequest&) override
            {
                m_log.Add(Tags().Info, "OnSetAudioDevice");
            }
            void OnSetSpkDigitalLevel(const SonorelControl::SetSpkDigitalLevel&) override {}
            void OnSetMicDigitalLevel(const SonorelControl::SetMicDigitalLevel&) override {}
            void OnSetDevVolume(const SonorelControl::DevVolume& data) override
            {
                m_log.Add(Tags().Info, L"OnSetDevVolume Type: {} Name: {} ", data.m_deviceType, data.m_deviceName);
                m_log.Add(Tags().Warning, "SetVolume failed");
            }
            void OnEnableMicTracking(const SonorelControl::MicLevelTrackingEnable& data) override
            {
                m_log.Add(Tags().Warning, "Can`t EnableMicTracking({}). No pjMedia.", data.m_enable);
            }
            void OnAgcEnable(const SonorelControl::AgcCtrl& data) override
            {
                m_log.Add(Tags().Warning, "Can`t OnAgcEnable({}). No pjMedia.", data.m_enable);
            }
            void OnPlayFile(const SonorelControl::TestAudioDev&) override
            {
                m_log.Add(Tags().Warning, "Can`t OnPlayFile. No pjMedia.");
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
                QFile file(QString::fromStdWString(path));
                const bool open = !path.empty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate);
                bool success = false;
                if (open)
                {
                    QDataStream out(&file);
                    const int size = static_cast<int>(data.m_data.Size());
                    success = out.writeRawData(reinterpret_cast<const char*>(data.m_data.Data()), size) == size;
                }
                m_log.Add(Tags().Info, L"OnSpkMp3 SaveFile as '{}' open:{} write success:{}", path, open, success);
            }

        private:
            void DropWithoutMedia(const char* request)
            {
                // The media side is made by the queued connection set-up: a request that
                // comes before it has nothing to act on.
                m_log.Add(Tags().Warning, "{} dropped: no media side yet", request);
            }

            void OnConnected()
            {
                SendClientInfo();
            }

            void SendClientInfo()
            {
                SonorelControl::ClientInfo info;
                info.m_jsonInfo = ClientInfoJson();
                const std::wstring spk = TestSpkFilePath();
                info.m_ringtonExists = !spk.empty() && Utils::CheckRegularFile(spk);
                m_client->SendClientInfo(info);
            }

            std::wstring TestSpkFilePath()
            {
                if (!TarselAppSetup::AppSetupInstanceInitialized())
                    return std::wstring();
                const boost::filesystem::path folder =
                    TarselAppSetup::AppSetupInstance().Paths().DataPath() / "download" / "ringtons";
                if (!Utils::CheckOrCreatePath(folder))
                {
                    m_log.Add(Tags().Error, L"Can`t create path {}", folder.wstring());
                    return std::wstring();
                }
                return (folder / "TestSpk.mp3").wstring();
            }

            void RequestExit()
            {
                m_log.Add(Tags().Info, "RequestExit selfDestroy={}", m_selfDestroy);
                PutFunctor([this] { StopTransport(); });
                const int delayMs = DelayExitMs();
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
                if (!raw)
                    return c_defaultDelayExitMs;
                // A value that is not a whole number keeps the default: the exit must not fail.
                try
                {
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
            bool m_selfDestroy;
            Utils::ThreadContext m_threadContext;
            SonorelControl::SncTranspSettings m_transpSettings;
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
