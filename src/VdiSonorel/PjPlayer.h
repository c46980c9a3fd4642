#pragma once

// Plays a source into the conference bridge: pulled on the audio thread, zero-filled where
// the source delivers less, ended once when the source ends or throws; the end is reported
// on the player's own message thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "VdiSonorel/PjMediaPort.h"
#include "VdiSonorel/PjMediaSource.h"
#include "iCore/MsgObject.h"

namespace PjShared
{
    class PjPlayer : public iCore::MsgObject, boost::noncopyable
    {
    public:
        enum class Event
        {
            Finished = 0,   // the source ended
            Failed = 1,     // the source threw
        };
        using EventFn = std::function<void(PjPlayer&, Event)>;

        // On a message thread, which becomes the player's.
        PjPlayer(CvLogV2::Log& log, std::unique_ptr<PjMediaSourceBase> src, EventFn onEvent, const std::string& name);
        ~PjPlayer() override;

        PjMediaPort& Port() { return *m_port; }
        PjMediaSourceBase& Source() { return *m_src; }
        // Unique in the process: what tells this player from a later one at the same address.
        std::uint64_t Serial() const { return m_serial; }
        // Its end has been reported (player's thread): the player is over, whatever follows.
        bool EndReported() const { return m_endReported; }

        // Audio thread.
        bool GetFrame(const CvDsp::RawFrame<short>& f);

    private:
        void Finish(const std::wstring& error);
        void OnEnded(Event event);

        CvLogV2::Log& m_log;
        std::unique_ptr<PjMediaPort> m_port;
        std::unique_ptr<PjMediaSourceBase> m_src;
        EventFn m_onEvent;
        std::string m_name;
        const std::uint64_t m_serial;
        bool m_endReported = false;
        // Audio thread only.
        bool m_finished = false;
        std::uint32_t m_playedSamples = 0;
    };
}
