// The stall probe on a connection of the test's own to a private PulseAudio daemon.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "PlatformMedia/PulseStallProbe.h"
#include "Support/PulseDaemon.h"
#include "Support/StoppedProcess.h"

using PlatformMediaImpl::PulseStallProbe;
using namespace std::chrono_literals;

namespace
{
    class PulseStallProbeTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (!m_daemon.SkipReason().empty()) GTEST_SKIP() << m_daemon.SkipReason();
            ASSERT_EQ(pa_threaded_mainloop_start(m_loop), 0);
            {
                Lock l(m_loop);
                m_ctx = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "PulseStallProbeTest");
                ASSERT_NE(m_ctx, nullptr);
                ASSERT_EQ(pa_context_connect(m_ctx, m_daemon.Server().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr), 0);
            }
            ASSERT_TRUE(Eventually([this] { return pa_context_get_state(m_ctx) == PA_CONTEXT_READY; }));
            Lock l(m_loop);
            m_probe = std::make_unique<PulseStallProbe>(m_loop, m_ctx);
            m_probe->Connected(pa_context_get_server(m_ctx));
        }

        ~PulseStallProbeTest() override
        {
            {
                Lock l(m_loop);
                if (m_probe) m_probe->Stop();
                if (m_ctx != nullptr)
                {
                    pa_context_disconnect(m_ctx);
                    pa_context_unref(m_ctx);
                }
            }
            pa_threaded_mainloop_stop(m_loop);
            pa_threaded_mainloop_free(m_loop);
        }

        struct Lock
        {
            explicit Lock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
            ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
            pa_threaded_mainloop* m_loop;
        };

        // Whether pred, asked under the loop's lock, holds within the limit.
        template <class Pred>
        bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s)
        {
            const auto end = std::chrono::steady_clock::now() + limit;
            for (;;)
            {
                {
                    Lock l(m_loop);
                    if (pred()) return true;
                }
                if (std::chrono::steady_clock::now() > end) return false;
                std::this_thread::sleep_for(20ms);
            }
        }

        TestSupport::PulseDaemon m_daemon;
        pa_threaded_mainloop* m_loop = pa_threaded_mainloop_new();
        pa_context* m_ctx = nullptr;
        std::unique_ptr<PulseStallProbe> m_probe;
    };
}

// libpulse gives a request up after its own 30 s and calls back without information, the
// connection still up (done here at once, as libpulse does it): the server said nothing, so the
// mark stays and the probe goes out again; the server's answer to that one clears the mark.
TEST_F(PulseStallProbeTest, AnswerWithoutInformationKeepsTheMarkAndProbesAgain)
{
    {
        TestSupport::StoppedProcess stopped(m_daemon.Pid(), 60s);
        {
            Lock l(m_loop);
            m_probe->RanOut();
            ASSERT_TRUE(m_probe->Stalled());
            ASSERT_NE(m_probe->Pending(), nullptr);
            // libpulse's request ends, and its callback gets no information.
            pa_operation_cancel(m_probe->Pending());
            PulseStallProbe::OnAnswer(m_ctx, nullptr, m_probe.get());
            EXPECT_TRUE(m_probe->Stalled()) << "an answer without information cleared the mark";
        }
        EXPECT_TRUE(Eventually([this] { return m_probe->Pending() != nullptr; })) << "no probe went out again";
        EXPECT_TRUE(Eventually([this] { return m_probe->Stalled(); }, 0ms));
    }
    EXPECT_TRUE(Eventually([this] { return !m_probe->Stalled(); })) << "the server's answer did not clear the mark";
}
