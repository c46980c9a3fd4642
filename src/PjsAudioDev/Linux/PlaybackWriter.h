#pragma once

// The playback half of a sound stream's thread: hands each played frame to the sink.
//
// A write waits for room in the sink (at most c_waitUs), so that the sink's pace also paces
// the thread; a frame that still finds none is dropped, and until the sink takes audio again
// the following frames are dropped at once (playing only, each waits a frame's time), so
// that a stalled sink does not stop the capture and the calls it clocks.
//
// Until the sink has taken audio since the start it need not be playing: PulseAudio's null
// sink, idle before, takes a few frames and then nothing for about 100 ms. A write that
// waited for it held the capture, and the thread then worked off the capture's backlog in a
// burst that pulled the calls' streams faster than their packets come, running their jitter
// buffers dry just after they started. So, while there is a capture to keep the pace, a frame
// that finds no room then waits in a queue instead of in the write, for as long as its write
// would have waited; a frame that finds room takes the ones behind it along. The sink gets
// the same frames in the same order as from waiting writes (a frame's time later at most: the
// queue is tried at each frame), and none is dropped that such a write would have kept: the
// frames the echo canceller took as played stay in step with what the sink plays. Once the
// sink has shown that it plays (room after a frame found none), the frames still queued go
// out through waiting writes, and every write waits as before: a card that frees a period at
// a time never has room for more than one frame at once, and the queue would otherwise keep
// its delay for the whole stream.

#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "PjsAudioDev/Linux/SoundBackend.h"

namespace PjsAudioDev
{
    namespace Linux
    {
        class PlaybackWriter
        {
        public:
            using Clock = std::chrono::steady_clock;

            // How long a frame may wait for room before it is dropped. Well above the wait of a
            // sink that takes audio in its usual blocks.
            static constexpr unsigned c_waitUs = 100000;

            // paced: a capture paces the thread (else the writes do). The sink outlives this.
            PlaybackWriter(ISoundPcm& sink, unsigned samplesPerFrame, unsigned frameUs, bool paced);

            // One frame of samplesPerFrame at now; false on a failure that ends the stream.
            bool Write(const short* samples, Clock::time_point now);

            // Frames waiting in the queue for room (tests).
            std::size_t Queued() const { return m_queue.size(); }

        private:
            // waitUs: the wait allowed unless the sink stalled.
            bool WriteWaiting(const short* samples, unsigned waitUs);
            bool WriteQueued(Clock::time_point now);

            ISoundPcm& m_sink;
            const unsigned m_spf;
            const unsigned m_frameUs;
            const bool m_paced;
            // Room after a frame found none: the sink plays.
            bool m_sinkTook = false;
            bool m_foundNoRoom = false;
            // The last frame found no room within its wait: later ones do not wait.
            bool m_sinkStalled = false;
            std::deque<std::vector<short>> m_queue;
            // Since when the queue's first frame has found no room.
            std::optional<Clock::time_point> m_headSince;
        };
    }
}
