/*
 * Connects a source to a PjMediaPort and turns its end into one event. Each pull on the audio
 * thread runs GetFrame, which asks the source for samples, clears the rest and counts what was
 * used. The source's end or an exception leads to Finish, which logs the outcome and posts OnEnded
 * to the player's message thread, where the owner's function is called.
 */
#include "VdiSonorel/PjPlayer.h"

#include <atomic>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "ESS/ExceptionInfo.h"
#include "Utils/StringUtils.h"

namespace PjShared
{
    namespace
    {
        std::atomic<std::uint64_t> g_lastSerial{0};
    }

    PjPlayer::PjPlayer(CvLogV2::Log& log, std::unique_ptr<PjMediaSourceBase> src, EventFn onEvent,
                       const std::string& name)
        : iCore::MsgObject(CreatorOwns), m_log(log), m_src(std::move(src)), m_onEvent(std::move(onEvent)), m_name(name),
          m_serial(++g_lastSerial)
    {
        ESS_ASSERT(m_src);
        // AudioParams is read once, here, so the port's format stays fixed for the player's life.
        const PjMediaPortParams params(
            m_log, m_src->AudioParams(), [this](const CvDsp::RawFrame<short>& f) { return GetFrame(f); }, FrameFn());
        m_port = std::make_unique<PjMediaPort>(params, m_name);
    }

    PjPlayer::~PjPlayer()
    {
        m_name.clear();
        m_onEvent = nullptr;
        m_src.reset();
        m_port.reset();
    }

    bool PjPlayer::GetFrame(const CvDsp::RawFrame<short>& f)
    {
        ESS_ASSERT(f.IsValid());
        if (m_finished) return false;
        try
        {
            const PjMediaSourceBase::NextFrameResult r = m_src->NextFrame(f);
            ZeroAudioFrameEnd(f, r.m_used);
            m_playedSamples += r.m_used;
            // The last frame still returns true, so the samples that came with the end are played;
            // the next pull returns false.
            if (r.m_end) Finish(std::wstring());
            return true;
        }
        catch (const std::exception& e)
        {
            // The exception stops here, as it must not pass through pjmedia's C code.
            Finish(Utils::ExceptionInfo(e).ToString());
            return false;
        }
    }

    void PjPlayer::Finish(const std::wstring& error)
    {
        if (m_finished) return;
        m_finished = true;
        const std::wstring prefix =
            fmt::format(L"Player {} ({} samples): ", Utils::LocaleStringToUnicode(m_name), m_playedSamples);
        const CvLogV2::LegacyTags& tags = CvLogV2::LegacyTags::Instance();
        Event event = Event::Finished;
        if (error.empty())
            m_log.Add(tags.Info, L"{}OK", prefix);
        else
        {
            m_log.Add(tags.Error, L"{}{}", prefix, error);
            event = Event::Failed;
        }
        PutFunctor([this, event] { OnEnded(event); });
    }

    void PjPlayer::OnEnded(Event event)
    {
        // Set before the call, so the owner's function already sees EndReported() as true.
        m_endReported = true;
        if (m_onEvent) m_onEvent(*this, event);
    }
}
