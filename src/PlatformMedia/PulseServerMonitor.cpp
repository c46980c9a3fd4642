/*
 * Keeps one PulseAudio context alive and turns its state changes into a yes or no that other
 * threads can read. StartAttempt creates the context, OnState reports its outcome through Settle,
 * and a failure arms a timer whose OnRetry drops the old context and starts again. The context and
 * timer belong to the loop's lock, while the two result flags have their own mutex, so a reader
 * never takes the loop's lock.
 */
#include "PlatformMedia/PulseServerMonitor.h"

#include "ESS/Assert.h"

namespace PlatformMediaImpl
{
    namespace
    {
        const pa_usec_t c_retryUsec = PA_USEC_PER_SEC;
    }

    PulseServerMonitor::PulseServerMonitor(std::string server) : m_server(std::move(server))
    {
        m_loop = pa_threaded_mainloop_new();
        if (m_loop == nullptr || pa_threaded_mainloop_start(m_loop) < 0)
        {
            // No loop, no connection: the server counts as absent.
            if (m_loop != nullptr) pa_threaded_mainloop_free(m_loop);
            m_loop = nullptr;
            Settle(false);
            return;
        }
        m_api = pa_threaded_mainloop_get_api(m_loop);
        // The loop thread is already running, so the context may only be touched under its lock.
        pa_threaded_mainloop_lock(m_loop);
        StartAttempt();
        pa_threaded_mainloop_unlock(m_loop);
    }

    PulseServerMonitor::~PulseServerMonitor()
    {
        if (m_loop == nullptr) return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_retry != nullptr) m_api->time_free(m_retry);
        m_retry = nullptr;
        DropContext();
        pa_threaded_mainloop_unlock(m_loop);
        // Stop joins the loop thread, which needs the lock to finish, so the lock must be released
        // first.
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

    bool PulseServerMonitor::Reachable(std::chrono::milliseconds wait)
    {
        std::unique_lock lock(m_mutex);
        // m_settled is never reset, so after the first outcome this returns at once, even during a
        // reconnect. If the wait runs out, m_ready is still false.
        m_cond.wait_for(lock, wait, [this] { return m_settled; });
        return m_ready;
    }

    void PulseServerMonitor::StartAttempt()
    {
        m_ctx = pa_context_new(m_api, "Sonorel");
        if (m_ctx == nullptr)
        {
            Settle(false);
            return;
        }
        pa_context_set_state_callback(m_ctx, &PulseServerMonitor::OnState, this);
        if (pa_context_connect(m_ctx, m_server.empty() ? nullptr : m_server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            OnState(m_ctx, this);
    }

    void PulseServerMonitor::DropContext()
    {
        if (m_ctx == nullptr) return;
        // Disconnecting changes the state; with the callback still set, OnState would arm a new
        // retry.
        pa_context_set_state_callback(m_ctx, nullptr, nullptr);
        pa_context_disconnect(m_ctx);
        pa_context_unref(m_ctx);
        m_ctx = nullptr;
    }

    void PulseServerMonitor::Settle(bool ready)
    {
        {
            std::lock_guard lock(m_mutex);
            m_settled = true;
            m_ready = ready;
        }
        m_cond.notify_all();
    }

    void PulseServerMonitor::OnState(pa_context* c, void* p)
    {
        auto* self = static_cast<PulseServerMonitor*>(p);
        const pa_context_state_t st = pa_context_get_state(c);
        if (st == PA_CONTEXT_READY)
        {
            self->Settle(true);
            return;
        }
        // A failed connect can reach here twice, by callback and by StartAttempt's direct call;
        // the pending timer stops a second one.
        if (PA_CONTEXT_IS_GOOD(st) || self->m_retry != nullptr) return;
        // Refused or lost: no server now. The context goes and a new attempt follows later,
        // from the loop (not from inside this context's own callback).
        self->Settle(false);
        pa_context_set_state_callback(c, nullptr, nullptr);
        // The event belongs to the loop, not to the context that times it.
        self->m_retry = pa_context_rttime_new(c, pa_rtclock_now() + c_retryUsec, &PulseServerMonitor::OnRetry, self);
    }

    void PulseServerMonitor::OnRetry(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* p)
    {
        auto* self = static_cast<PulseServerMonitor*>(p);
        api->time_free(e);
        // Cleared before the new attempt, because OnState ignores failures while a retry is set.
        self->m_retry = nullptr;
        self->DropContext();
        self->StartAttempt();
    }
}
