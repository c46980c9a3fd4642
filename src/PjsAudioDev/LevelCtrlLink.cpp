#include "PjsAudioDev/LevelCtrlLink.h"

namespace PjsAudioDev
{
    // The calls only post to the engine's thread: holding the lock through them is short.
    bool LevelCtrlLink::SetMicLevelAsync(int level)
    {
        std::lock_guard lock(m_mutex);
        if (m_ctrl == nullptr) return false;
        m_ctrl->SetMicLevelAsync(level);
        return true;
    }

    bool LevelCtrlLink::OnAgcCorrection(int delta, int minLevel)
    {
        std::lock_guard lock(m_mutex);
        if (m_ctrl == nullptr) return false;
        m_ctrl->OnAgcCorrection(delta, minLevel);
        return true;
    }

    void LevelCtrlLink::Detach()
    {
        std::lock_guard lock(m_mutex);
        m_ctrl = nullptr;
    }
}
