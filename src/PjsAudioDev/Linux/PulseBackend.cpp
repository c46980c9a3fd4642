#include "PjsAudioDev/Linux/SoundBackend.h"

#include <chrono>
#include <thread>

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

namespace PjsAudioDev
{
    namespace Linux
    {
        namespace
        {
            constexpr auto c_serverTimeout = std::chrono::seconds(3);

            // One connection to the server for the duration of a listing.
            class PulseQuery
            {
            public:
                PulseQuery()
                {
                    m_loop = pa_mainloop_new();
                    m_ctx = pa_context_new(pa_mainloop_get_api(m_loop), "Sonorel");
                    if (m_ctx == nullptr) return;
                    if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
                    m_ok = RunUntil([this] {
                        const pa_context_state_t st = pa_context_get_state(m_ctx);
                        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
                    }) && pa_context_get_state(m_ctx) == PA_CONTEXT_READY;
                }

                ~PulseQuery()
                {
                    if (m_ctx != nullptr)
                    {
                        pa_context_disconnect(m_ctx);
                        pa_context_unref(m_ctx);
                    }
                    pa_mainloop_free(m_loop);
                }

                PulseQuery(const PulseQuery&) = delete;
                PulseQuery& operator=(const PulseQuery&) = delete;

                bool Ok() const { return m_ok; }

                // Runs the loop until the operation is done; bounded.
                bool Wait(pa_operation* op)
                {
                    if (op == nullptr) return false;
                    const bool done = RunUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
                    if (!done) pa_operation_cancel(op);
                    pa_operation_unref(op);
                    return done;
                }

                pa_context* Ctx() { return m_ctx; }

            private:
                template <class F>
                bool RunUntil(F&& done)
                {
                    const auto deadline = std::chrono::steady_clock::now() + c_serverTimeout;
                    while (!done())
                    {
                        if (std::chrono::steady_clock::now() >= deadline) return false;
                        if (pa_mainloop_iterate(m_loop, 0, nullptr) < 0) return false;
                        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    return true;
                }

                pa_mainloop* m_loop = nullptr;
                pa_context* m_ctx = nullptr;
                bool m_ok = false;
            };

            struct Listing
            {
                std::string defSink;
                std::string defSource;
                std::vector<SoundDevDesc> sinks;
                std::vector<SoundDevDesc> sources;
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

            class PulsePcm : public ISoundPcm
            {
            public:
                PulsePcm(pa_simple* s, std::uint64_t fullUs) : m_s(s), m_fullUs(fullUs) {}
                ~PulsePcm() override { pa_simple_free(m_s); }

                bool Read(short* samples, unsigned count) override
                {
                    int err = 0;
                    return pa_simple_read(m_s, samples, count * sizeof(short), &err) >= 0;
                }

                bool Write(const short* samples, unsigned count, bool mayBlock) override
                {
                    int err = 0;
                    if (!mayBlock)
                    {
                        const pa_usec_t latency = pa_simple_get_latency(m_s, &err);
                        if (latency != static_cast<pa_usec_t>(-1) && latency >= m_fullUs) return true;
                    }
                    return pa_simple_write(m_s, samples, count * sizeof(short), &err) >= 0;
                }

                void Flush() override
                {
                    int err = 0;
                    pa_simple_flush(m_s, &err);
                }

            private:
                pa_simple* m_s;
                const std::uint64_t m_fullUs;   // queued audio at which the buffer counts as full
            };

            class PulseBackend : public ISoundBackend
            {
            public:
                const char* DriverName() const override { return "PulseAudio"; }

                std::vector<SoundDevDesc> Devices() override
                {
                    PulseQuery q;
                    if (!q.Ok()) return {};
                    Listing l;
                    q.Wait(pa_context_get_server_info(q.Ctx(), &OnServer, &l));
                    q.Wait(pa_context_get_sink_info_list(q.Ctx(), &OnSink, &l));
                    q.Wait(pa_context_get_source_info_list(q.Ctx(), &OnSource, &l));
                    DefaultFirst(l.sinks, l.defSink);
                    DefaultFirst(l.sources, l.defSource);
                    std::vector<SoundDevDesc> res = l.sinks;
                    res.insert(res.end(), l.sources.begin(), l.sources.end());
                    return res;
                }

                std::unique_ptr<ISoundPcm> Open(const SoundDevDesc& dev, bool capture, unsigned rate,
                                                unsigned samplesPerFrame, std::string& error) override
                {
                    pa_sample_spec ss;
                    ss.format = PA_SAMPLE_S16LE;
                    ss.channels = 1;
                    ss.rate = rate;
                    const std::uint32_t frameBytes = samplesPerFrame * sizeof(short);
                    pa_buffer_attr attr;
                    attr.maxlength = static_cast<std::uint32_t>(-1);
                    attr.fragsize = frameBytes;
                    // Two frames ahead is enough on a local server and keeps the delay low.
                    attr.tlength = frameBytes * 4;
                    attr.prebuf = frameBytes * 2;
                    attr.minreq = frameBytes;
                    int err = 0;
                    pa_simple* s = pa_simple_new(nullptr, "Sonorel", capture ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK,
                                                 dev.m_id.c_str(), capture ? "capture" : "playback", &ss, nullptr,
                                                 &attr, &err);
                    if (s == nullptr)
                    {
                        error = pa_strerror(err);
                        return nullptr;
                    }
                    // Three frames queued: a fourth would block.
                    const std::uint64_t frameUs = std::uint64_t(samplesPerFrame) * 1000000u / rate;
                    return std::make_unique<PulsePcm>(s, frameUs * 3);
                }
            };
        }

        std::unique_ptr<ISoundBackend> CreatePulseBackend()
        {
            PulseQuery q;
            if (!q.Ok()) return nullptr;
            return std::make_unique<PulseBackend>();
        }
    }
}
