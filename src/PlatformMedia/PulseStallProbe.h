#pragma once

// A stalled server (stopped, hung) keeps its connections up and answers nothing: each call
// would wait its whole bound on the caller's thread, the engine's. The first wait that runs
// out marks the server, and until any connection to it hears an answer again every later wait
// gives up at once. The mark is process-wide (the device manager's connections are one
// server's); each connection that meets it keeps one cheap request pending as its probe.
//
// libpulse gives a request up after its own 30 s and calls back without information, the
// connection still up: that is no answer from the server, so the mark stays and the probe
// goes out again a moment later (not at once: a callback without information that came
// straight back would otherwise spin the loop).

#include <string>

#include <pulse/pulseaudio.h>

namespace PlatformMediaImpl
{
    class PulseStallProbe
    {
    public:
        // Everything below runs under the loop's lock or on its thread; Stop() before the
        // context goes.
        PulseStallProbe(pa_threaded_mainloop* loop, pa_context* ctx) : m_loop(loop), m_ctx(ctx) {}
        PulseStallProbe(const PulseStallProbe&) = delete;
        PulseStallProbe& operator=(const PulseStallProbe&) = delete;

        // The connection is up: connected means answered.
        void Connected(const std::string& server);
        bool Stalled() const;
        // A wait ran out: marks the server and probes it.
        void RanOut();
        // While the server is marked, keeps a probe pending.
        void Probe();
        void Stop();

        // The pending request, null when none.
        pa_operation* Pending() const { return m_pending; }
        // libpulse's callback for the request.
        static void OnAnswer(pa_context*, const pa_server_info* info, void* self);

    private:
        static void OnRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

        pa_threaded_mainloop* m_loop;
        pa_context* m_ctx;
        std::string m_server;
        pa_operation* m_pending = nullptr;
        pa_time_event* m_retry = nullptr;
    };
}
