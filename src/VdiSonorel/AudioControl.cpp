/*
 * Lets other threads change the microphone level without calling the level callbacks themselves:
 * both changes are posted as functors to the thread that built the object, while reading is direct
 * and asserts that thread.
 */
#include "VdiSonorel/AudioControl.h"

#include "ESS/Assert.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadRegistry.h"

namespace VdiSonorel
{
    AudioControl::AudioControl(CvLogV2::Log& parentLog, const GetLevelFn& getMicLevel, const SetLevelFn& setMicLevel)
        : iCore::MsgObject(iCore::CurrentMsgThread(), iCore::MsgObject::CreatorOwns),
          m_log(parentLog, "AudioControl"),
          m_getMicLevel(getMicLevel),
          m_setMicLevel(setMicLevel),
          m_agcLevelCtrl(m_log, getMicLevel, setMicLevel)
    {
    }

    AudioControl::~AudioControl() = default;

    int AudioControl::GetMicLevel()
    {
        ESS_ASSERT(getMsgThread().InCurrentThreadContext());
        return m_getMicLevel();
    }

    void AudioControl::SetMicLevelAsync(int level)
    {
        PutFunctor([this, level] { m_setMicLevel(level); });
    }

    void AudioControl::OnAgcCorrection(int delta, int minLevel)
    {
        // The gain controller was handed the same two level callbacks, so its corrections have to
        // run where SetMicLevelAsync runs them.
        PutFunctor([this, delta, minLevel] { m_agcLevelCtrl.OnAgcCorrection(delta, minLevel); });
    }
}
