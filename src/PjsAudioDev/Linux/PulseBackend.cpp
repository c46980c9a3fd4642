#include "PjsAudioDev/Linux/SoundBackend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

#include "Platform/SoundServerWait.h"

namespace PjsAudioDev
{
    namespace Linux
    {
        namespace
        {
            // A query or a flush on a connection that is up.
            constexpr auto c_serverTimeout = std::chrono::seconds(3);
            // An opening while the server has said nothing since one ran out on it: a server that
            // is back answers at once, and a stalled one must not cost each opening (a stream's
            // capture, then its playback alone) the whole wait again.
            constexpr auto c_unansweredOpenWait = std::chrono::seconds(1);
            // How long the probe's greeting may take to go out: a local socket takes the
            // connection at once, a stopped server's included (the kernel does).
            constexpr auto c_greetingWait = std::chrono::milliseconds(200);

            // Runs the loop until done() holds, sleeping in its poll until the server answers or
            // the deadline passes; false on the deadline or a loop error.
            template <class F>
            bool RunLoopUntil(pa_mainloop* loop, F&& done, std::chrono::steady_clock::time_point deadline)
            {
                while (!done())
                {
                    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) return false;
                    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                        pa_mainloop_dispatch(loop) < 0)
                        return false;
                }
                return true;
            }

            // A connection to the server on a main loop of its own, which its owner runs: every
            // wait for the server has a bound.
            class PulseConnection
            {
            public:
                PulseConnection()
                {
                    m_ctx = pa_context_new(pa_mainloop_get_api(m_loop), "Sonorel");
                    m_refused = m_ctx == nullptr || pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0;
                }

                ~PulseConnection()
                {
                    if (m_ctx != nullptr)
                    {
                        pa_context_disconnect(m_ctx);
                        pa_context_unref(m_ctx);
                    }
                    pa_mainloop_free(m_loop);
                }

                PulseConnection(const PulseConnection&) = delete;
                PulseConnection& operator=(const PulseConnection&) = delete;

                // Runs the loop until the connection is up or has failed; false when it is not up
                // by the deadline.
                bool WaitReady(std::chrono::steady_clock::time_point deadline)
                {
                    if (m_refused) return false;
                    return RunLoopUntil(m_loop, [this] {
                        const pa_context_state_t st = pa_context_get_state(m_ctx);
                        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
                    }, deadline) && pa_context_get_state(m_ctx) == PA_CONTEXT_READY;
                }

                // Whether the server has said anything: answered the greeting, or refused the
                // connection. A stopped server's socket still takes the connection (the kernel
                // does) and libpulse's own wait for the greeting's answer running out is no
                // answer either.
                bool Answered() const
                {
                    if (m_refused) return true;
                    switch (pa_context_get_state(m_ctx))
                    {
                    case PA_CONTEXT_SETTING_NAME:
                    case PA_CONTEXT_READY:
                        return true;
                    case PA_CONTEXT_FAILED:
                        return pa_context_errno(m_ctx) != PA_ERR_TIMEOUT;
                    default:
                        return false;
                    }
                }

                // Runs the loop until the greeting is written, not waiting for its answer: the
                // socket's connection and the greeting's write are loop events, so a connection
                // whose loop nobody runs has said nothing to the server. Bounded.
                void Greet(std::chrono::steady_clock::time_point deadline)
                {
                    if (m_refused) return;
                    RunLoopUntil(m_loop, [this] {
                        const pa_context_state_t st = pa_context_get_state(m_ctx);
                        return st != PA_CONTEXT_UNCONNECTED && st != PA_CONTEXT_CONNECTING;
                    }, deadline);
                    Dispatch();
                }

                // False once the connection can hear nothing more.
                bool Listening() const { return !m_refused && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_ctx)); }

                // Takes in whatever has arrived, without waiting (bounded: the loop stays responsive).
                void Dispatch()
                {
                    for (int i = 0; i < 64 && pa_mainloop_iterate(m_loop, 0, nullptr) > 0; ++i)
                    {
                    }
                }

                // Runs the loop until the operation is done; bounded.
                bool Wait(pa_operation* op)
                {
                    if (op == nullptr) return false;
                    const bool done = RunLoopUntil(m_loop, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                                                   std::chrono::steady_clock::now() + c_serverTimeout);
                    if (!done) pa_operation_cancel(op);
                    pa_operation_unref(op);
                    return done;
                }

                pa_mainloop* Loop() { return m_loop; }
                pa_context* Ctx() { return m_ctx; }

            private:
                pa_mainloop* m_loop = pa_mainloop_new();
                pa_context* m_ctx = nullptr;
                bool m_refused = false;
            };

            struct Listing
            {
                std::string defSink;
                std::string defSource;
                std::vector<SoundDevDesc> sinks;
                std::vector<SoundDevDesc> sources;
                // Sources that record what a sink plays.
                std::vector<std::string> monitors;
            };

            void OnServer(pa_context*, const pa_server_info* i, void* ud)
            {
                auto* l = static_cast<Listing*>(ud);
                if (i->default_sink_name != nullptr) l->defSink = i->default_sink_name;
                if (i->default_source_name != nullptr) l->defSource = i->default_source_name;
            }

            void OnSink(pa_context*, const pa_sink_info* i, int eol, void* ud)
            {
                if (eol != 0 || i == nullptr) return;
                SoundDevDesc d;
                d.m_name = i->description != nullptr ? i->description : i->name;
                d.m_id = i->name;
                d.m_outputs = 1;
                d.m_defaultRate = i->sample_spec.rate;
                static_cast<Listing*>(ud)->sinks.push_back(d);
            }

            void OnSource(pa_context*, const pa_source_info* i, int eol, void* ud)
            {
                if (eol != 0 || i == nullptr) return;
                // A sink's monitor is no microphone: it would send the speakers' sound to the peer.
                if (i->monitor_of_sink != PA_INVALID_INDEX)
                {
                    static_cast<Listing*>(ud)->monitors.push_back(i->name);
                    return;
                }
                SoundDevDesc d;
                d.m_name = i->description != nullptr ? i->description : i->name;
                d.m_id = i->name;
                d.m_inputs = 1;
                d.m_defaultRate = i->sample_spec.rate;
                static_cast<Listing*>(ud)->sources.push_back(d);
            }

            void DefaultFirst(std::vector<SoundDevDesc>& list, const std::string& def)
            {
                for (std::size_t i = 1; i < list.size(); ++i)
                {
                    if (list[i].m_id != def) continue;
                    SoundDevDesc d = list[i];
                    list.erase(list.begin() + static_cast<long>(i));
                    list.insert(list.begin(), d);
                    return;
                }
            }

            pa_buffer_attr BufferAttr(unsigned samplesPerFrame)
            {
                const std::uint32_t frameBytes = samplesPerFrame * sizeof(short);
                pa_buffer_attr attr;
                attr.maxlength = static_cast<std::uint32_t>(-1);
                attr.fragsize = frameBytes;
                // Two frames ahead is enough on a local server and keeps the delay low.
                attr.tlength = frameBytes * 4;
                attr.prebuf = frameBytes * 2;
                attr.minreq = frameBytes;
                return attr;
            }

            // A stream on a connection of its own whose loop the stream's thread runs, so that every
            // wait for the server has a bound (the simple API waits for ever, and a stalled server
            // would hold a stop that joins the thread).
            class PulseStream : public ISoundPcm
            {
            public:
                PulseStream() = default;
                PulseStream(const PulseStream&) = delete;
                PulseStream& operator=(const PulseStream&) = delete;

                ~PulseStream() override
                {
                    if (m_stream == nullptr) return;
                    pa_stream_disconnect(m_stream);
                    pa_stream_unref(m_stream);
                }

                // False with the reason in error; answered tells whether the server said anything
                // meanwhile (a refusal included), so that a wait that ran out on a server that is
                // there but slow is told from one on a server that answers nothing.
                bool Open(const SoundDevDesc& dev, bool capture, unsigned rate, unsigned samplesPerFrame,
                          std::chrono::steady_clock::duration wait, std::string& error, bool& answered)
                {
                    const auto deadline = std::chrono::steady_clock::now() + wait;
                    const bool opened = Connect(dev, capture, rate, samplesPerFrame, deadline, error);
                    answered = m_conn.Answered();
                    return opened;
                }

            protected:
                bool Good()
                {
                    return pa_context_get_state(m_conn.Ctx()) == PA_CONTEXT_READY &&
                           pa_stream_get_state(m_stream) == PA_STREAM_READY;
                }

                // Whatever is ready, without waiting.
                void Dispatch() { m_conn.Dispatch(); }

                // Drops what the server holds for the stream; bounded.
                void FlushServer() { m_conn.Wait(pa_stream_flush(m_stream, nullptr, nullptr)); }

                pa_mainloop* Loop() { return m_conn.Loop(); }

                pa_stream* m_stream = nullptr;

            private:
                bool Connect(const SoundDevDesc& dev, bool capture, unsigned rate, unsigned samplesPerFrame,
                             std::chrono::steady_clock::time_point deadline, std::string& error)
                {
                    if (!m_conn.WaitReady(deadline)) return Fail(error, deadline);
                    pa_sample_spec ss;
                    ss.format = PA_SAMPLE_S16LE;
                    ss.channels = 1;
                    ss.rate = rate;
                    m_stream = pa_stream_new(m_conn.Ctx(), capture ? "capture" : "playback", &ss, nullptr);
                    if (m_stream == nullptr) return Fail(error);
                    const pa_buffer_attr attr = BufferAttr(samplesPerFrame);
                    // The flags the simple API uses, so that the server treats the stream alike.
                    const auto flags = static_cast<pa_stream_flags_t>(
                        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
                    const int rc = capture
                                       ? pa_stream_connect_record(m_stream, dev.m_id.c_str(), &attr, flags)
                                       : pa_stream_connect_playback(m_stream, dev.m_id.c_str(), &attr, flags, nullptr,
                                                                    nullptr);
                    if (rc < 0) return Fail(error);
                    const bool connected = RunLoopUntil(m_conn.Loop(), [this] {
                        const pa_stream_state_t st = pa_stream_get_state(m_stream);
                        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                    }, deadline);
                    if (!connected || pa_stream_get_state(m_stream) != PA_STREAM_READY) return Fail(error, deadline);
                    return true;
                }

                bool Fail(std::string& error)
                {
                    error = m_conn.Ctx() != nullptr ? pa_strerror(pa_context_errno(m_conn.Ctx())) : "no PulseAudio context";
                    return false;
                }

                bool Fail(std::string& error, std::chrono::steady_clock::time_point deadline)
                {
                    if (std::chrono::steady_clock::now() < deadline) return Fail(error);
                    error = "the sound server did not answer";
                    return false;
                }

                PulseConnection m_conn;
            };

            class PulseCapture : public PulseStream
            {
            public:
                ReadResult Read(short* samples, unsigned count, unsigned waitUs) override
                {
                    const std::size_t bytes = count * sizeof(short);
                    // A frame that a time-out cut short is kept for the next read.
                    if (m_frame.size() != bytes)
                    {
                        m_frame.assign(bytes, 0);
                        m_have = 0;
                    }
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUs);
                    Dispatch();
                    while (m_have < bytes)
                    {
                        if (!Good()) return ReadResult::Failed;
                        if (!m_peeked && !NextFragment(deadline))
                            return Good() ? ReadResult::TimedOut : ReadResult::Failed;
                        if (!m_peeked)
                        {
                            if (std::chrono::steady_clock::now() >= deadline) return ReadResult::TimedOut;
                            continue;
                        }
                        const std::size_t n = std::min(bytes - m_have, m_fragSize - m_fragOffset);
                        if (m_fragData != nullptr)
                            std::memcpy(m_frame.data() + m_have, m_fragData + m_fragOffset, n);
                        else
                            std::memset(m_frame.data() + m_have, 0, n);   // a hole in the recording
                        m_have += n;
                        m_fragOffset += n;
                        if (m_fragOffset == m_fragSize) DropFragment();
                    }
                    std::memcpy(samples, m_frame.data(), bytes);
                    m_have = 0;
                    return ReadResult::Read;
                }

                WriteResult Write(const short*, unsigned, unsigned) override { return WriteResult::Failed; }

                void Flush() override
                {
                    if (m_peeked) DropFragment();
                    m_have = 0;
                    FlushServer();
                    // What arrived before the server's flush took effect.
                    for (int i = 0; i < 1024 && pa_stream_readable_size(m_stream) > 0; ++i)
                    {
                        const void* data = nullptr;
                        std::size_t n = 0;
                        if (pa_stream_peek(m_stream, &data, &n) < 0 || n == 0) break;
                        pa_stream_drop(m_stream);
                    }
                }

            private:
                // Peeks the next recorded fragment, waiting for one until the deadline; false on
                // the deadline or an error. Nothing may be peeked after true (the loop tries again).
                bool NextFragment(std::chrono::steady_clock::time_point deadline)
                {
                    if (Readable() == 0 && !RunLoopUntil(Loop(), [this] { return !Good() || Readable() > 0; }, deadline))
                        return false;
                    if (!Good()) return false;
                    const void* data = nullptr;
                    std::size_t n = 0;
                    if (pa_stream_peek(m_stream, &data, &n) < 0) return false;
                    if (n == 0) return true;
                    m_peeked = true;   // holes included: they are dropped like data
                    m_fragData = static_cast<const char*>(data);
                    m_fragSize = n;
                    m_fragOffset = 0;
                    return true;
                }

                void DropFragment()
                {
                    pa_stream_drop(m_stream);
                    m_peeked = false;
                    m_fragData = nullptr;
                    m_fragSize = m_fragOffset = 0;
                }

                std::size_t Readable() const
                {
                    const std::size_t n = pa_stream_readable_size(m_stream);
                    return n == static_cast<std::size_t>(-1) ? 0 : n;
                }

                std::vector<char> m_frame;
                std::size_t m_have = 0;
                bool m_peeked = false;
                const char* m_fragData = nullptr;
                std::size_t m_fragSize = 0;
                std::size_t m_fragOffset = 0;
            };

            class PulsePlayback : public PulseStream
            {
            public:
                ReadResult Read(short*, unsigned, unsigned) override { return ReadResult::Failed; }

                WriteResult Write(const short* samples, unsigned count, unsigned waitUs) override
                {
                    const std::size_t bytes = count * sizeof(short);
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUs);
                    Dispatch();
                    for (;;)
                    {
                        if (!Good()) return WriteResult::Failed;
                        const std::size_t room = pa_stream_writable_size(m_stream);
                        if (room == static_cast<std::size_t>(-1)) return WriteResult::Failed;
                        if (room >= bytes) break;
                        if (!RunLoopUntil(Loop(), [this, bytes] { return !Good() || Room() >= bytes; }, deadline))
                            return Good() ? WriteResult::Dropped : WriteResult::Failed;
                    }
                    if (pa_stream_write(m_stream, samples, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                        return WriteResult::Failed;
                    // Sent now, not at the next write.
                    Dispatch();
                    return WriteResult::Written;
                }

                void Flush() override { FlushServer(); }

            private:
                std::size_t Room() const
                {
                    const std::size_t room = pa_stream_writable_size(m_stream);
                    return room == static_cast<std::size_t>(-1) ? 0 : room;
                }
            };

            class PulseBackend : public ISoundBackend
            {
            public:
                const char* DriverName() const override { return "PulseAudio"; }

                std::vector<SoundDevDesc> Devices() override
                {
                    PulseConnection q;
                    const bool ready = q.WaitReady(std::chrono::steady_clock::now() + Platform::c_soundServerConnectWait);
                    if (q.Answered()) Heard(true);
                    if (!ready) return {};
                    Listing l;
                    q.Wait(pa_context_get_server_info(q.Ctx(), &OnServer, &l));
                    q.Wait(pa_context_get_sink_info_list(q.Ctx(), &OnSink, &l));
                    q.Wait(pa_context_get_source_info_list(q.Ctx(), &OnSource, &l));
                    DefaultFirst(l.sinks, l.defSink);
                    // The server makes a monitor its default source when it has no microphone to
                    // offer (e.g. a headset's socket is empty): then the engine has none either,
                    // rather than pjmedia's first capture device taken as the default.
                    if (std::find(l.monitors.begin(), l.monitors.end(), l.defSource) != l.monitors.end())
                        l.sources.clear();
                    DefaultFirst(l.sources, l.defSource);
                    std::vector<SoundDevDesc> res = l.sinks;
                    res.insert(res.end(), l.sources.begin(), l.sources.end());
                    return res;
                }

                std::unique_ptr<ISoundPcm> Open(const SoundDevDesc& dev, bool capture, unsigned rate,
                                                unsigned samplesPerFrame, std::string& error) override
                {
                    std::unique_ptr<PulseStream> pcm;
                    if (capture)
                        pcm = std::make_unique<PulseCapture>();
                    else
                        pcm = std::make_unique<PulsePlayback>();
                    bool answered = false;
                    const bool opened = pcm->Open(dev, capture, rate, samplesPerFrame, OpeningWait(), error, answered);
                    Heard(answered);
                    if (!opened) return nullptr;
                    return pcm;
                }

            private:
                // The connection and the stream's set-up together wait as long as the factory's
                // look for the server (ALSA is used when it is not there); the short wait only
                // while the server has said nothing since an opening ran out on it.
                std::chrono::steady_clock::duration OpeningWait()
                {
                    std::lock_guard lock(m_mutex);
                    if (m_probe)
                    {
                        m_probe->Dispatch();
                        if (m_probe->Answered()) m_probe.reset();
                    }
                    if (m_probe) return c_unansweredOpenWait;
                    return Platform::c_soundServerConnectWait;
                }

                void Heard(bool answered)
                {
                    std::lock_guard lock(m_mutex);
                    if (answered)
                        m_probe.reset();
                    else if (!m_probe || !m_probe->Listening())   // libpulse gives a greeting up after 30 s
                    {
                        m_probe = std::make_unique<PulseConnection>();
                        m_probe->Greet(std::chrono::steady_clock::now() + c_greetingWait);
                    }
                }

                std::mutex m_mutex;
                // A connection made, its greeting sent, when an opening ran out without a word
                // from the server: a server that is back but slow answers it between openings (a
                // short opening would not hear it), and then the whole wait is back.
                std::unique_ptr<PulseConnection> m_probe;
            };
        }

        std::unique_ptr<ISoundBackend> CreatePulseBackend()
        {
            PulseConnection q;
            if (!q.WaitReady(std::chrono::steady_clock::now() + Platform::c_soundServerConnectWait)) return nullptr;
            return std::make_unique<PulseBackend>();
        }
    }
}
