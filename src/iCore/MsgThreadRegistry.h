#pragma once

namespace iCore
{
    class MsgThread;

    // The message thread whose loop runs on the calling thread; fatal ("p") on any other thread.
    MsgThread& CurrentMsgThread();

    namespace detail
    {
        // Called on the message thread itself when its loop starts and ends.
        void RegisterMsgThread(MsgThread& thread);
        void UnregisterMsgThread();
    }
}
