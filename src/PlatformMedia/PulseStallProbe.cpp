/*
 * Remembers which servers have stopped answering and finds out when they answer again. RanOut
 * marks the server in a process-wide set and sends a server-info request; OnAnswer either clears
 * the mark or arms a timer that leads back to Probe. The cycle ends once the mark is gone,
 * whichever connection cleared it.
 */
#include "PlatformMedia/PulseStallProbe.h"

#include <mutex>
#include <set>

namespace PlatformMediaImpl
{
    namespace
    {
        // How long after an answer without information the probe goes out again.
        const pa_usec_t c_retryUsec = PA_USEC_PER_SEC;

        // Has its own mutex because a loop's lock covers only that loop, while connections on
        // other loops share this set.
        class StalledServers
        {
        public:
            static StalledServers& Instance()
            {
                static StalledServers* p = new StalledServers;   // process-wide, never destroyed
                return *p;
            }

            bool Stalled(const std::string& server)
            {
                std::lock_guard lock(m_mutex);
                return m_servers.count(server) != 0;
            }

            void Mark(const std::string& server)
            {
                std::lock_guard lock(m_mutex);
                m_servers.insert(server);
            }

            void Answered(const std::string& server)
            {
                std::lock_guard lock(m_mutex);
                m_servers.erase(server);
            }

        private:
            std::mutex m_mutex;
            std::set<std::string> m_servers;
        };
    }

    void PulseStallProbe::Connected(const std::string& server)
    {
        m_server = server;
        StalledServers::Instance().Answered(m_server);
    }

    bool PulseStallProbe::Stalled() const
    {
        return StalledServers::Instance().Stalled(m_server);
    }

    void PulseStallProbe::RanOut()
    {
        // Marked first, since Probe does nothing for an unmarked server.
        StalledServers::Instance().Mark(m_server);
        Probe();
    }

    void PulseStallProbe::Probe()
    {
        // At most one request or one timer exists at a time, so repeated calls, as from several
        // waits running out, add nothing.
        if (m_pending != nullptr || m_retry != nullptr || !Stalled()) return;
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_ctx))) return;
        m_pending = pa_context_get_server_info(m_ctx, &PulseStallProbe::OnAnswer, this);
    }

    void PulseStallProbe::Stop()
    {
        if (m_retry != nullptr) pa_threaded_mainloop_get_api(m_loop)->time_free(m_retry);
        m_retry = nullptr;
        if (m_pending == nullptr) return;
        // Once cancelled, the request no longer calls OnAnswer, which would use this object.
        pa_operation_cancel(m_pending);
        pa_operation_unref(m_pending);
        m_pending = nullptr;
    }

    void PulseStallProbe::OnAnswer(pa_context*, const pa_server_info* info, void* self)
    {
        auto* p = static_cast<PulseStallProbe*>(self);
        if (p->m_pending != nullptr) pa_operation_unref(p->m_pending);
        p->m_pending = nullptr;
        if (info != nullptr)
            StalledServers::Instance().Answered(p->m_server);
        else if (PA_CONTEXT_IS_GOOD(pa_context_get_state(p->m_ctx)))
            p->m_retry = pa_context_rttime_new(p->m_ctx, pa_rtclock_now() + c_retryUsec, &PulseStallProbe::OnRetry, p);
        // Wakes threads waiting on the loop so they can check again, whether or not the answer
        // carried information.
        pa_threaded_mainloop_signal(p->m_loop, 0);
    }

    void PulseStallProbe::OnRetry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self)
    {
        auto* p = static_cast<PulseStallProbe*>(self);
        api->time_free(e);
        // Probe returns early while m_retry is set, so it must be cleared first.
        p->m_retry = nullptr;
        p->Probe();
    }
}
