#pragma once

// The engine's single owner of everything pjmedia: pjlib and its log routing, the endpoint
// and codecs, the audio driver, the sound port and bridge, and the streams. Lives on the
// engine's message thread; at most one exists at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <pjlib.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "Pjsua/IAudioLevelCtrl.h"
#include "PjOpus/PjOpusCodec.h"
#include "PjShared/EndptPool.h"
#include "PjShared/PjLogLimiter.h"
#include "SonorelControl/DataTypes.h"
#include "SonorelControl/SncClient.h"
#include "Utils/IBasicInterface.h"
#include "VdiSonorel/IAudioBridge.h"
#include "VdiSonorel/PjClasses.h"
#include "VdiSonorel/ProxyDriver.h"
#include "VdiSonorel/Streams.h"
#include "iCore/MsgObject.h"

namespace PjShared
{
    class PjPlayer;
}

namespace VdiSonorel
{
    class MicLevelTracker;

    class PjMedia : public iCore::MsgObject, boost::noncopyable
    {
    public:
        using StreamCreator = boost::function<std::unique_ptr<IStream>(const StreamBasicParams&)>;

        // On a message thread, which becomes the object's.
        PjMedia(CvLogV2::Log& parentLog, SonorelControl::ISncClient& client, Pjsua::IAudioLevelCtrl* pLevelCtrl);
        ~PjMedia() override;

        static PjMedia& Instance();

        void ApplyState();
        void SetGlobalState(const SonorelControl::GlobalState& state);

        // Creates the engine's audio driver on the named pjmedia devices (empty: defaults).
        void SetSndDevice(const std::wstring& micName, const std::wstring& spkName);
        // Takes a driver made elsewhere (a device switch, or a test's own device).
        void SetProxyDriver(std::unique_ptr<IProxyDriver> driver);

        // preferredPort: the local RTP port to take again when it is free (a device switch).
        void StartStream(const SonorelControl::StreamStartData& data, unsigned preferredPort = 0);
        // The local RTP port of an RTP stream, 0 for another or a missing name.
        unsigned RtpPort(const std::string& name) const;
        // The requests of the RTP streams that exist, in list order: what a device switch
        // re-creates. A request whose stream could not be made is not among them.
        std::vector<SonorelControl::StreamStartData> RtpStreams() const;
        void AddStream(const std::string& name, const StreamCreator& creator,
                       const boost::optional<SonorelControl::StreamStartData>& startData);
        void RemoveStream(const std::string& name, bool ignoreMissing);
        void SendDtmf(const SonorelControl::DtmfData& data);

        // Players and DTMF detectors, in the stream list as local streams (PjMediaPlayers.cpp).
        void CreateDtmfPlayer(const SonorelControl::DtmfPlayer& request);
        void SetDtmfDetector(const SonorelControl::DtmfDetector& request);
        void EnableSilencePlayer(bool start);
        void PlayTestSpk(const std::wstring& path);
        // What a device switch carries over to the next PjMedia: the DTMF players with the
        // digits they have not begun, and the running detectors.
        struct LocalStreams
        {
            std::vector<SonorelControl::DtmfPlayer> m_dtmfPlayers;
            std::vector<std::string> m_dtmfDetectors;
        };
        LocalStreams SaveLocalStreams() const;
        static constexpr const char* c_testSpkStream = "TestSpkPlayer";
        static constexpr const char* c_silenceStream = "Silence";
        static constexpr int c_testSpkMaxMs = 5000;

        // Microphone-level tracking: the controller gets the measured levels while it is on.
        void EnableMicTracking(bool enable);
        bool MicTrackingEnabled() const { return m_micTracker != nullptr; }

        pjmedia_endpt* Endpoint() const { return m_pj.m_endpt.Get(); }
        IAudioBridge* Bridge() const { return m_audioBridge.get(); }
        IProxyDriver* ProxyDrv() const { return m_proxyDrv.get(); }
        std::size_t StreamCount() const { return m_streams.size(); }
        IStream* FindStream(const std::string& name) const;
        float MicLevel() const { return m_micLevel; }
        std::int32_t SndUnderflowCount() const { return m_sndUnderflowCount.load(); }

        static constexpr int c_killBridgeDelayMs = 3000;

    private:
        class BaseInit : boost::noncopyable
        {
        public:
            explicit BaseInit(PjMedia* pOwner);
            ~BaseInit();

        private:
            pj_thread_desc m_threadDesc{};
        };

        struct PjCore : boost::noncopyable
        {
            PjCore();
            PjCachingPool m_cachingPool;
            PjMediaEndpt m_endpt;
            PjShared::EndptPool m_pool;
            PjCodecs m_codecs;
        };

        struct StreamEntry
        {
            std::unique_ptr<IStream> m_stream;
            boost::optional<SonorelControl::StreamStartData> m_startData;
        };

        static void OnPjLog(int level, const char* data, int len);
        void RemoveFinishedPlayer(const std::string& name, PjShared::PjPlayer& player);
        void AddTestSpkPlayer(const std::string& name, const std::wstring& path);
        void KillIdleBridge();
        std::vector<StreamEntry>::iterator Find(const std::string& name);

        CvLogV2::Log m_log;
        CvLogV2::Log m_pjLog;
        // pjproject logs from any thread, from pj_init to pj_shutdown (so these come before
        // m_baseInit and m_pj); per-packet complaints are thinned out.
        std::mutex m_pjLogMutex;
        PjShared::PjLogLimiter m_pjLogLimiter;
        SonorelControl::ISncClient& m_client;  // for the players and detectors that report events
        Pjsua::IAudioLevelCtrl* m_levelCtrl;
        std::unique_ptr<PjOpus::IOpusCodec> m_opusCodec;
        BaseInit m_baseInit;
        PjCore m_pj;
        std::unique_ptr<IProxyDriver> m_proxyDrv;
        std::unique_ptr<IAudioBridge> m_audioBridge;
        std::vector<StreamEntry> m_streams;
        std::unique_ptr<MicLevelTracker> m_micTracker;
        std::atomic<std::int32_t> m_sndUnderflowCount{0};
        SonorelControl::GlobalState m_globalState;
        float m_micLevel = 1.0f;
        std::uint32_t m_testSpkPlays = 0;  // the time limit stops only the play that set it
    };
}
