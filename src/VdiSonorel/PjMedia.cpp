/*
 * Keeps the list of streams and the one sound bridge they share, and brings pjlib up and down
 * around them. A driver has to be set first; AddStream then opens the bridge if there is none,
 * runs the creator it was given and lists the result. RemoveStream erases the entry but leaves the
 * bridge open for a while, so that a quick successor finds it running. The mute state and
 * microphone level are kept here and put on the bridge when it is made or the state changes. Log
 * lines from pjlib may arrive on any thread and reach the object through g_pMedia.
 */
#include "VdiSonorel/PjMedia.h"

#include "PjOpus/PjOpusCodec.h"
#include "PjsAudioDev/Linux/LinuxSoundDev.h"
#include "iCore/MsgThreadRegistry.h"

#include <algorithm>
#include <chrono>

#include <pjlib-util.h>

#include "AppUtils/AppConfig.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "PjShared/PjsExecApi.h"
#include "PjShared/PjstrPool.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/StringUtils.h"
#include "VdiSonorel/MicDeviceLevel.h"
#include "VdiSonorel/MicLevelTracker.h"
#include "VdiSonorel/PrintConsoleLine.h"

namespace VdiSonorel
{
    namespace
    {
        // Set and cleared by BaseInit. The log function of pjlib takes no user pointer, so OnPjLog
        // has to find its object here.
        PjMedia* g_pMedia = nullptr;

        const CvLogV2::LegacyTags& Tags()
        {
            return CvLogV2::LegacyTags::Instance();
        }

        // The engine's Opus codec factory installs the codec hooks before the codecs are
        // registered.
        std::unique_ptr<PjOpus::IOpusCodec> CreateOpusCodec(CvLogV2::Log& log)
        {
            const PjOpus::OpusCodecSetup setup{log, &iCore::CurrentMsgThread(), {}};
            return PjOpus::CreateOpusCodec(setup);
        }

        boost::optional<std::string> ConfigRawValue(const std::string& key)
        {
            // Without an application config the key counts as unset instead of failing.
            if (!AppUtils::AppConfigInstanceInitialized()) return boost::none;
            return AppUtils::AppConfigInstance().RawValue(key);
        }
    }

    // ---- BaseInit

    PjMedia::BaseInit::BaseInit(PjMedia* pOwner)
    {
        ESS_ASSERT(!g_pMedia);
        // The pointer is set before the log function is installed, and both before pj_init,
        // because OnPjLog goes through Instance(), which asserts on a null pointer.
        g_pMedia = pOwner;
        pj_log_set_log_func(&PjMedia::OnPjLog);

        pj_status_t status = pj_init();
        if (status != PJ_SUCCESS) ESS::AssertionFailed(PjShared::Helpers::ResolveErrorDesc(status), ESS_HERE, true);
        // The engine thread calls pjlib from now on.
        if (!pj_thread_is_registered())
        {
            // The descriptor is a member, not a local, because pjlib keeps the registered thread's
            // record in that memory after this call.
            pj_thread_t* pThread = nullptr;
            status = pj_thread_register("Sonorel", m_threadDesc, &pThread);
            ESS_ASSERT(status == PJ_SUCCESS);
        }
        pj_log_set_level(5);
        // The sender is the only decoration, so no time or level stands in front of it. OnPjLog
        // relies on this when it looks for "Master/sound" at the start of a line.
        pj_log_set_decor(PJ_LOG_HAS_SENDER);

        status = pjlib_util_init();
        if (status != PJ_SUCCESS) ESS::AssertionFailed(PjShared::Helpers::ResolveErrorDesc(status), ESS_HERE, true);
    }

    PjMedia::BaseInit::~BaseInit()
    {
        // Shutting down can still write log lines, and these need the owner, so g_pMedia is
        // cleared only afterwards.
        pj_shutdown();
        ESS_ASSERT(g_pMedia);
        g_pMedia = nullptr;
        pj_log_set_log_func(nullptr);
    }

    // ---- PjCore

    PjMedia::PjCore::PjCore() : m_endpt(m_cachingPool), m_pool(m_endpt.Get(), "defaultPool", 4096, 1024), m_codecs(m_endpt)
    {
    }

    // ---- PjMedia

    PjMedia::PjMedia(CvLogV2::Log& parentLog, SonorelControl::ISncClient& client, Pjsua::IAudioLevelCtrl* pLevelCtrl)
        : iCore::MsgObject(CreatorOwns),
          m_log(parentLog, "PjMedia"),
          m_pjLog(parentLog, "PJSIP"),
          m_client(client),
          m_levelCtrl(pLevelCtrl),
          m_opusCodec(CreateOpusCodec(m_log)),
          m_baseInit(this)
    {
        // The system's sound devices come first, where pjmedia's own backends would stand;
        // the engine's driver wraps them later.
        PjShared::Helpers::PjsExecApi(
            m_log, [] { return static_cast<int>(pjmedia_aud_register_factory(&pjmedia_linux_snd_factory)); },
            L"pjmedia_aud_register_factory(system sound)", false);
        m_micLevel = DefaultMicLevel(m_log, ConfigRawValue("SonorelDefaultMicLevel"));
    }

    PjMedia::~PjMedia()
    {
        // Users go before what they use. The tracker holds a reference to the driver and a
        // callback that adds and removes a stream, so it goes first; the streams were made on the
        // bridge, and the bridge on the driver's devices. The endpoint and pjlib follow as
        // members, in reverse order of declaration.
        m_micTracker.reset();
        m_streams.clear();
        m_audioBridge.reset();
        m_proxyDrv.reset();
    }

    PjMedia& PjMedia::Instance()
    {
        ESS_ASSERT(g_pMedia);
        return *g_pMedia;
    }

    void PjMedia::OnPjLog(int, const char* data, int len)
    {
        PjMedia& self = Instance();
        // A length of zero or less gives an empty line. Trimming comes before the prefix test
        // below, so blanks in front of the sender do not hide an underflow.
        const std::string line = Utils::Trim(std::string(data, len > 0 ? static_cast<std::size_t>(len) : 0));
        // fetch_add returns the count before the addition: the first underflow gets 0 and is
        // logged, the second gets 1 and stops here. SndUnderflowCount still includes them all.
        if (line.rfind("Master/sound Underflow", 0) == 0)
        {
            // Only the first of a lifetime: the sound port reports every underflow.
            if (self.m_sndUnderflowCount.fetch_add(1) > 0) return;
        }
        boost::optional<std::string> admitted;
        {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            // Several threads may log at once and the limiter is shared state. The lock covers the
            // limiter alone, not the write to the log.
            std::lock_guard<std::mutex> lock(self.m_pjLogMutex);
            admitted = self.m_pjLogLimiter.Admit(
                line, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
        }
        if (admitted) self.m_pjLog.Add(Tags().Info, admitted->c_str());
    }

    void PjMedia::ApplyState()
    {
        if (!m_audioBridge)
        {
            m_log.Add(Tags().Warning, "Skipped ApplyState mute/unmute");
            return;
        }
        // Muting sends level 0 and leaves m_micLevel untouched, so unmuting returns to the
        // configured level. With no bridge nothing is lost: AddStream calls this method again once
        // it has made one.
        m_audioBridge->SetMicLevel(m_globalState.m_muted ? 0.0f : m_micLevel);
    }

    void PjMedia::SetGlobalState(const SonorelControl::GlobalState& state)
    {
        m_globalState.m_muted = state.m_muted;
        m_globalState.m_micTrackiinkEnabled = state.m_micTrackiinkEnabled;
        ApplyState();
        // Runs on each state update, even if only the mute changed. With tracking already on, the
        // repeated request just logs a warning and the present tracker stays.
        EnableMicTracking(m_globalState.m_micTrackiinkEnabled);
    }

    void PjMedia::EnableMicTracking(bool enable)
    {
        m_log.Add(Tags().Info, "Try EnableMicTracking {}", enable);
        if (!enable)
        {
            m_micTracker.reset();
            return;
        }
        if (!m_proxyDrv)
        {
            m_log.Add(Tags().Warning, "Can`t ctrl MicTracking. Driver not ready!");
            return;
        }
        if (m_micTracker)
        {
            m_log.Add(Tags().Warning, "Can`t enable MicTracking. Already enabled.");
            return;
        }
        // The callback captures this reference by reference, which binds it to the client object
        // itself, so it stays usable after this method has returned.
        SonorelControl::ISncClient& client = m_client;
        try
        {
            m_micTracker = std::make_unique<MicLevelTracker>(
                *m_proxyDrv, [&client](int level) { client.SendMicTracking(level); },
                [this](bool start) { EnableSilencePlayer(start); });
        }
        catch (const ESS::BaseException& e)
        {
            // The silence player's name taken by a controller's stream: a request must not
            // end the engine, and the other stream is left alone.
            m_log.Add(Tags().Error, L"Can`t enable MicTracking: {}", e.Message());
        }
    }

    void PjMedia::SetSndDevice(const std::wstring& micName, const std::wstring& spkName)
    {
        ESS_ASSERT(!m_proxyDrv);
        m_log.Add(Tags().Info, L"SetSndDevice: mic-{} spk-{}", micName, spkName);
        // A microphone without a speaker: no driver at all, and every stream is refused
        // until the next device switch (rather than the default speaker opened unasked).
        if (!micName.empty() && spkName.empty())
        {
            m_log.Add(Tags().Error, "Only mic mode not supported!");
            return;
        }
        // Reached with both names given, with both empty, or with only the microphone empty. A
        // driver that cannot be made is an assertion failure here, not a refused request.
        std::unique_ptr<IProxyDriver> driver;
        try
        {
            driver = CreateProxyDriver(m_log, m_levelCtrl, micName, spkName);
        }
        catch (const std::exception& e)
        {
            const auto* pEss = dynamic_cast<const ESS::BaseException*>(&e);
            ESS::AssertionFailed(pEss ? pEss->Message() : Utils::LocaleStringToUnicode(e.what()), ESS_HERE, true);
        }
        SetProxyDriver(std::move(driver));
        if (!m_proxyDrv->IsMicPresent()) PrintConsoleLine("mic is disabled!");
    }

    void PjMedia::SetProxyDriver(std::unique_ptr<IProxyDriver> driver)
    {
        // The bridge runs on the old driver's devices.
        ESS_ASSERT(m_streams.empty());
        // The bridge goes before the driver it was built on is replaced. The next AddStream makes
        // a new one from the new driver's device ids.
        m_audioBridge.reset();
        m_proxyDrv = std::move(driver);
    }

    std::vector<PjMedia::StreamEntry>::iterator PjMedia::Find(const std::string& name)
    {
        return std::find_if(m_streams.begin(), m_streams.end(),
                            [&](const StreamEntry& e) { return e.m_stream->Name() == name; });
    }

    IStream* PjMedia::FindStream(const std::string& name) const
    {
        auto i = std::find_if(m_streams.begin(), m_streams.end(),
                              [&](const StreamEntry& e) { return e.m_stream->Name() == name; });
        return i == m_streams.end() ? nullptr : i->m_stream.get();
    }

    // The creator runs inside AddStream's try block, so SDP texts that do not parse, or a port
    // range with nothing free, end as a log line and refuse this stream alone. Passing the request
    // on as start data is what makes RtpStreams return it later.
    void PjMedia::StartStream(const SonorelControl::StreamStartData& data, unsigned preferredPort)
    {
        const StreamCreator creator = [this, data, preferredPort](const StreamBasicParams& params) -> std::unique_ptr<IStream> {
            PjStreamInfo info(Endpoint(), data.m_localSdp, data.m_remoteSdp);
            m_log.Add(Tags().Info, "StreamStarted '{}' stream-info from SDP: {}", data.m_name,
                      StreamInfoText(info.Get()));
            return std::make_unique<Stream>(params, info, preferredPort);
        };
        AddStream(data.m_name, creator, data);
    }

    unsigned PjMedia::RtpPort(const std::string& name) const
    {
        // A cast of a null pointer gives null, so a missing name and a stream of another kind both
        // end at 0. The port comes back in host byte order.
        const auto* stream = dynamic_cast<const Stream*>(FindStream(name));
        return stream ? pj_sockaddr_get_port(&stream->Transport().Info().sock_info.rtp_addr_name) : 0;
    }

    std::vector<SonorelControl::StreamStartData> PjMedia::RtpStreams() const
    {
        std::vector<SonorelControl::StreamStartData> out;
        // Players and detectors are added without start data and so are left out; SaveLocalStreams
        // covers those that are carried over.
        for (const StreamEntry& e : m_streams)
            if (e.m_startData) out.push_back(*e.m_startData);
        return out;
    }

    // Only a name already in use is raised to the caller. A missing driver or a failing creator
    // leaves just a log line, so a caller that must know whether the stream exists has to look it
    // up afterwards.
    void PjMedia::AddStream(const std::string& name, const StreamCreator& creator,
                            const boost::optional<SonorelControl::StreamStartData>& startData)
    {
        if (!m_proxyDrv)
        {
            m_log.Add(Tags().Error, "Can't run stream {}. No driver!", name);
            return;
        }
        // Checked before any bridge is made, so a duplicate name opens no sound device. Find and
        // RemoveStream rely on names being unique.
        if (Find(name) != m_streams.end())
            ESS::RaiseException<ESS::Exception>(ESS_HERE, L"stream already exists", nullptr);

        // A bridge made here for a stream that then fails is released again, so a failed
        // first stream does not leave the sound device open. A sound device that refuses to
        // open refuses this stream alone: the engine and its other requests go on.
        const bool newBridge = !m_audioBridge;
        std::unique_ptr<IStream> stream;
        try
        {
            if (newBridge)
            {
                const PjsAudioDev::DriverInformation info = m_proxyDrv->Info();
                m_audioBridge = CreateAudioBridge(AudioBridgeParams{m_log, Endpoint(), static_cast<int>(info.m_playbackDevId),
                                                                    static_cast<int>(info.m_captureDevId)});
                // A mute requested while there was no bridge was skipped by ApplyState. It takes
                // effect here, before the stream is created.
                ApplyState();
            }
            StreamBasicParams params(m_log, m_pj.m_endpt, m_audioBridge->GetSafeRef(), name);
            stream = creator(params);
        }
        catch (const std::exception& e)
        {
            // Our exceptions carry their message alone; the stack trace stays out of the line.
            const auto* pEss = dynamic_cast<const ESS::BaseException*>(&e);
            const std::wstring text = pEss ? pEss->Message() : Utils::LocaleStringToUnicode(e.what());
            m_log.Add(Tags().Error, L"Stream '{}' create error: {}", name, text);
            if (newBridge && m_streams.empty()) m_audioBridge.reset();
            return;
        }

        // The entry is listed only once its stream is complete, so a lookup made while the creator
        // runs does not find it.
        m_streams.push_back(StreamEntry{std::move(stream), startData});
        m_log.Add(Tags().Info, "AddStream '{}'", name);
    }

    void PjMedia::RemoveStream(const std::string& name, bool ignoreMissing)
    {
        m_log.Add(Tags().Info, "RemoveStream '{}'", name);
        auto i = Find(name);
        if (i == m_streams.end())
        {
            if (ignoreMissing) return;
            ESS::RaiseException<ESS::Exception>(ESS_HERE, L"stream doesn't exist", nullptr);
        }
        m_streams.erase(i);

        // The bridge outlives its last stream by c_killBridgeDelayMs. If that stream ends at 0 s
        // and another starts at 2 s, the check at 3 s finds the list occupied and the sound device
        // is not reopened. Each removal starts a check of its own, so some find nothing to do.
        PutFunctor([this] { RunDelayed([this] { KillIdleBridge(); }, c_killBridgeDelayMs, false); });
    }

    void PjMedia::KillIdleBridge()
    {
        // Local streams count as well: a silence or DTMF player keeps the bridge open just as a
        // call does.
        if (!m_streams.empty() || !m_audioBridge) return;
        m_log.Add(Tags().Info, "going to kill bridge");
        m_audioBridge.reset();
    }

    void PjMedia::SendDtmf(const SonorelControl::DtmfData& data)
    {
        // Empty digits and an unknown stream are errors of the request and are raised. A refusal
        // by pjmedia is only logged, so returning normally does not prove that the digits were
        // sent.
        if (data.m_digits.empty()) ESS::RaiseException<ESS::Exception>(ESS_HERE, L"digits is empty", nullptr);
        auto i = Find(data.m_streamName);
        if (i == m_streams.end()) ESS::RaiseException<ESS::Exception>(ESS_HERE, L"stream doesn't exist", nullptr);

        PjMediaStream& stream = i->m_stream->GetStream();
        // A pj_str_t is just a pointer and a length, so the pool behind it stays in scope until
        // the dial call has returned.
        PjShared::PjstrPool strings;
        const pj_str_t digits = strings.Make(data.m_digits);
        const pj_status_t status = pjmedia_stream_dial_dtmf(stream.Get(), &digits);
        if (status != PJ_SUCCESS)
        {
            const std::wstring text = PjShared::Helpers::ResolveErrorDesc(status);
            if (!text.empty()) m_log.Add(Tags().Warning, L"failed to send DTMF: {}", text);
        }
    }
}
