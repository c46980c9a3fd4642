// The players and DTMF detectors of PjMedia: local streams in its stream list.

#include "VdiSonorel/PjMedia.h"

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "Utils/FileSystem.h"
#include "Utils/StringUtils.h"
#include "VdiSonorel/DtmfMediaSource.h"
#include "VdiSonorel/MpgMediaSource.h"
#include "VdiSonorel/PjDtmfDetector.h"
#include "VdiSonorel/PjPlayer.h"
#include "VdiSonorel/SilenceMediaSource.h"
#include "VdiSonorel/LocalStream.h"
#include "iCore/MsgThread.h"

namespace VdiSonorel
{
    namespace
    {
        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        const char* const c_playerName = "PjPlayer";
        const char* const c_dtmfKeys = "0123456789*#ABCD";

        std::unique_ptr<IStream> PlayerStream(const StreamBasicParams& params, std::unique_ptr<PjShared::PjPlayer> p)
        {
            return std::make_unique<LocalStream>(params, std::move(p),
                                                PjShared::PjPortConnectionRule(PjShared::PjPortConnectionRule::c_player));
        }
    }

    // Plays the request's digits as a local stream under the request's name. A name in use raises
    // from AddStream; when the last tone is over the player reports Finished, which removes the
    // stream and tells the controller.
    void PjMedia::CreateDtmfPlayer(const SonorelControl::DtmfPlayer& request)
    {
        // The controller's text is not trusted to hold keys only: the generator refuses others.
        std::string digits;
        // Keeps the sixteen DTMF keys in their order and drops the rest. From "1a2#" comes "12#",
        // since lower-case letters are not keys, and the shorter length sets off the warning. A
        // request left with no keys still makes a player.
        for (char c : request.m_dtmf)
        {
            if (std::string(c_dtmfKeys).find(c) != std::string::npos && c != '\0')
                digits.push_back(c);
        }
        if (digits.size() != request.m_dtmf.size())
            m_log.Add(Tags().Warning, "DTMF player '{}': keys other than {} dropped from '{}'", request.m_name,
                      c_dtmfKeys, request.m_dtmf);

        // Copied because the event callback runs long after the caller's request may be gone.
        const SonorelControl::DtmfPlayer req = request;
        const StreamCreator creator = [this, req, digits](const StreamBasicParams& params) -> std::unique_ptr<IStream> {
            PjShared::PjPlayer::EventFn onEvent = [this, req](PjShared::PjPlayer& player, PjShared::PjPlayer::Event e) {
                getMsgThread().AssertContext();
                if (e != PjShared::PjPlayer::Event::Finished) return;
                // This only queues the removal, so the stream is still in the list when the
                // completion event goes out. The event's type tells the controller which of the
                // two tone sets was played.
                RemoveFinishedPlayer(req.m_name, player);
                SonorelControl::ClientEvent event;
                event.m_sender = req.m_name;
                event.m_type = req.m_withOffset ? SonorelControl::ClientEventType::DtmfOffsPlayCompleted
                                                : SonorelControl::ClientEventType::DtmfPlayCompleted;
                m_client.SendEvent(event);
            };
            auto source = std::make_unique<PjShared::DtmfMediaSource>(req.m_withOffset);
            source->Add(digits);
            return PlayerStream(params, std::make_unique<PjShared::PjPlayer>(m_log, std::move(source), onEvent,
                                                                             c_playerName));
        };
        AddStream(request.m_name, creator, boost::none);
    }

    void PjMedia::RemoveFinishedPlayer(const std::string& name, PjShared::PjPlayer& player)
    {
        // Posted: the player is still on the stack. By then the name may be gone or may
        // belong to a newer stream, perhaps a player made at the same address: only the
        // stream of this very player, told by its serial number, is removed.
        const std::uint64_t serial = player.Serial();
        // If the player with serial 5 ends and its name is given to a player with serial 6 before
        // this functor runs, 5 differs from 6 and the new stream stays. Comparing names or
        // addresses could not tell the two apart.
        PutFunctor([this, name, serial] {
            auto* local = dynamic_cast<LocalStream*>(FindStream(name));
            // A missing name, a stream that is not local and a local stream holding something
            // other than a player all end as null here, and nothing is removed.
            const PjShared::PjPlayer* p = local ? local->Object<PjShared::PjPlayer>() : nullptr;
            if (p && p->Serial() == serial) RemoveStream(name, true);
        });
    }

    void PjMedia::SetDtmfDetector(const SonorelControl::DtmfDetector& request)
    {
        if (!request.m_start)
        {
            // Stopping a detector that does not exist raises, as does starting one under a name in
            // use: neither is passed over in silence.
            RemoveStream(request.m_name, false);
            return;
        }
        const std::string name = request.m_name;
        const StreamCreator creator = [this, name](const StreamBasicParams& params) -> std::unique_ptr<IStream> {
            auto onDetected = [this, name](PjShared::PjDtmfDetector&, const std::string& text) {
                SonorelControl::ClientEvent event;
                event.m_sender = name;
                event.m_type = SonorelControl::ClientEventType::DtmfDetected;
                // The text has its tone set in front: key 5 arrives as "D5" from the standard set
                // or "M5" from the alternative one.
                event.m_data.push_back(text);
                m_client.SendEvent(event);
            };
            return std::make_unique<LocalStream>(
                params, std::make_unique<PjShared::PjDtmfDetector>(m_log, onDetected),
                PjShared::PjPortConnectionRule(PjShared::PjPortConnectionRule::c_dtmfDetector));
        };
        AddStream(name, creator, boost::none);
    }

    // Stopping is harmless when no silence is playing, but starting while the name is in use
    // raises from AddStream. When the tracker asks for the start during its own construction,
    // EnableMicTracking catches that exception and tracking stays off.
    void PjMedia::EnableSilencePlayer(bool start)
    {
        getMsgThread().AssertContext();
        if (!start)
        {
            m_log.Add(Tags().Info, "Stop SilencePlayer");
            RemoveStream(c_silenceStream, true);
            return;
        }
        m_log.Add(Tags().Info, "Start SilencePlayer");
        const StreamCreator creator = [this](const StreamBasicParams& params) -> std::unique_ptr<IStream> {
            // The event function is empty, so nothing here reacts to an end of this player; its
            // stream stays until it is removed by name.
            return PlayerStream(params, std::make_unique<PjShared::PjPlayer>(
                                            m_log, std::make_unique<PjShared::SilenceMediaSource>(),
                                            PjShared::PjPlayer::EventFn(), c_playerName));
        };
        AddStream(c_silenceStream, creator, boost::none);
    }

    void PjMedia::PlayTestSpk(const std::wstring& path)
    {
        if (!m_proxyDrv)
        {
            m_log.Add(Tags().Warning, "Can`t ctrl TestSpkDev. Driver not ready!");
            return;
        }
        // A new test sound replaces the one still playing. Without this, AddStream would raise
        // because the name is fixed and already in use.
        RemoveStream(c_testSpkStream, true);
        const std::string name = c_testSpkStream;
        // Opening the sound device for the first stream may fail (a device that refuses):
        // the request is refused, the engine and its calls go on.
        try
        {
            AddTestSpkPlayer(name, path);
        }
        catch (const std::exception& e)
        {
            const auto* pEss = dynamic_cast<const ESS::BaseException*>(&e);
            m_log.Add(Tags().Error, L"Can`t play test sound: {}",
                      pEss ? pEss->Message() : Utils::LocaleStringToUnicode(e.what()));
            return;
        }

        // The limit ends only this play: a later play keeps its own full time.
        const std::uint32_t play = ++m_testSpkPlays;
        // If play 1 starts at 0 ms and play 2 at 3000 ms, the timer at 5000 ms holds 1 while the
        // counter stands at 2, so it does nothing. The timer at 8000 ms matches and ends play 2. A
        // sound that finished earlier is simply not found.
        PutFunctor([this, play] {
            RunDelayed([this, play] {
                if (play == m_testSpkPlays) RemoveStream(c_testSpkStream, true);
            }, c_testSpkMaxMs, false);
        });
    }

    void PjMedia::AddTestSpkPlayer(const std::string& name, const std::wstring& path)
    {
        const StreamCreator creator = [this, path, name](const StreamBasicParams& params) -> std::unique_ptr<IStream> {
            PjShared::PjPlayer::EventFn onEvent = [this, name](PjShared::PjPlayer& player, PjShared::PjPlayer::Event e) {
                if (e != PjShared::PjPlayer::Event::Finished) return;
                getMsgThread().AssertContext();
                RemoveFinishedPlayer(name, player);
            };
            std::unique_ptr<PjShared::PjMediaSourceBase> source;
            try
            {
                // The decoder opens the file here, while the stream is being made. The exception
                // thrown on below ends in AddStream, which logs it and releases a bridge made just
                // for this stream, so PlayTestSpk does not see it.
                source = std::make_unique<Pjsua::MpgMediaSource>(path);
            }
            catch (const Pjsua::MpgMediaSource::Mpg123MediaStreamException&)
            {
                // A file the decoder refuses is of no use later either.
                Utils::RemoveFile(path);
                m_log.Add(Tags().Error, "Play file error.");
                throw;
            }
            return PlayerStream(params,
                                std::make_unique<PjShared::PjPlayer>(m_log, std::move(source), onEvent, c_playerName));
        };
        AddStream(name, creator, boost::none);
    }

    // Sorts the local streams by what they hold. Detectors need only their names, DTMF players
    // their remaining digits. RTP streams are skipped, being carried over through RtpStreams, and
    // so are the test sound and the silence player, whose sources are not DTMF ones.
    PjMedia::LocalStreams PjMedia::SaveLocalStreams() const
    {
        LocalStreams saved;
        for (const StreamEntry& e : m_streams)
        {
            const auto* local = dynamic_cast<const LocalStream*>(e.m_stream.get());
            if (!local) continue;
            if (local->Object<PjShared::PjDtmfDetector>())
            {
                saved.m_dtmfDetectors.push_back(local->Name());
                continue;
            }
            auto* player = local->Object<PjShared::PjPlayer>();
            // A player that has reported its end is over, its removal merely queued: made
            // again it would report a second end for the same request.
            if (!player || player->EndReported()) continue;
            auto* dtmf = dynamic_cast<PjShared::DtmfMediaSource*>(&player->Source());
            if (!dtmf) continue;
            SonorelControl::DtmfPlayer p;
            p.m_name = local->Name();
            // If "123" was requested and the 1 has begun, "23" is saved, so the next player does
            // not repeat a key. A player with no digits left is still saved while its end is
            // unreported.
            p.m_dtmf = dtmf->UnplayedDigits();
            // Kept so that the re-created player uses the same tone set and reports the same type
            // of completion event.
            p.m_withOffset = dtmf->WithOffset();
            saved.m_dtmfPlayers.push_back(p);
        }
        return saved;
    }
}
