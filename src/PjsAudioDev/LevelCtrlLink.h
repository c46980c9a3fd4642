#pragma once

// The engine's microphone level control as the audio threads reach it. The weak reference the
// driver is given belongs to the engine's thread; the streams' audio threads call the control
// through this shared state instead, under its own lock. Detach (engine thread) cuts them off:
// once it returns no call is running or will start, and the control may go.

#include <mutex>

#include <boost/noncopyable.hpp>

#include "Pjsua/IAudioLevelCtrl.h"

namespace PjsAudioDev
{
    class LevelCtrlLink : boost::noncopyable
    {
    public:
        // ctrl may be null: there is no control.
        explicit LevelCtrlLink(Pjsua::IAudioLevelCtrl* ctrl) : m_ctrl(ctrl) {}

        // False, calling nothing, when there is no control (none given, or detached).
        bool SetMicLevelAsync(int level);
        bool OnAgcCorrection(int delta, int minLevel);

        void Detach();

    private:
        std::mutex m_mutex;
        Pjsua::IAudioLevelCtrl* m_ctrl;
    };
}
