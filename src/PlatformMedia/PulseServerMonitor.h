#pragma once

// Whether the sound server is there, as one kept connection says: the connection lives on a
// main loop thread of its own and is made again a second after a loss. Asking never opens a
// connection nor waits for the server's answer to anything: it reads the connection's state,
// and waits (bounded) only while the first connection is still coming up, so that a server
// slow to answer at start-up (a loaded machine) is not taken for a missing one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <pulse/pulseaudio.h>

namespace PlatformMediaImpl
{
    class PulseServerMonitor
    {
    public:
        // server: as PULSE_SERVER gives it; empty for libpulse's defaults. Never autospawns.
        explicit PulseServerMonitor(std::string server);
        ~PulseServerMonitor();
        PulseServerMonitor(const PulseServerMonitor&) = delete;
        PulseServerMonitor& operator=(const PulseServerMonitor&) = delete;

        const std::string& Server() const { return m_server; }

        // Whether the connection is up now. Until the first attempt has ended (ready, refused
        // or lost) it waits for that, at most `wait`.
        bool Reachable(std::chrono::milliseconds wait);

    private:
        // On the loop thread or under its lock.
        void StartAttempt();
        void DropContext();
        void Settle(bool ready);
        static void OnState(pa_context* c, void* self);
        static void OnRetry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self);

        const std::string m_server;
        pa_threaded_mainloop* m_loop = nullptr;
        pa_mainloop_api* m_api = nullptr;
        pa_context* m_ctx = nullptr;
        pa_time_event* m_retry = nullptr;

        std::mutex m_mutex;
        std::condition_variable m_cond;
        bool m_settled = false;
        bool m_ready = false;
    };
}
