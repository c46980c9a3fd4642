/*
 * Implements the audio system interface on PulseAudio: device lists and defaults, device events,
 * session volume and mute, microphone boost and a silent playback stream. A caller's request goes
 * from PulseBackend to PulseCore, which holds the threaded main loop's lock, starts an
 * asynchronous server request and sleeps until a callback signals or a deadline passes. Server
 * events travel the other way, on the loop thread, from OnSubscribe to the registered event and
 * watch functions. Session volumes sit in a process-wide table keyed by server, direction and
 * device name, so they outlive a single connection. Reachability is answered by a separate monitor
 * and needs no backend.
 */
#include "PlatformMedia/PulseAudioBackend.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include <boost/optional.hpp>

#include "Platform/SoundServerWait.h"
#include "PlatformMedia/AlsaBoost.h"
#include "PlatformMedia/PlatformAudioImplBase.h"
#include "PlatformMedia/PulseServerMonitor.h"
#include "PlatformMedia/PulseStallProbe.h"
#include "Utils/StringUtils.h"

namespace PlatformMediaImpl
{
    using namespace PlatformMedia;

    namespace
    {
        // Every wait for the server is bounded by this.
        const auto c_serverTimeout = std::chrono::seconds(5);
        // How often a waiting caller wakes to look at its deadline.
        const pa_usec_t c_wakeUsec = 250 * PA_USEC_PER_MSEC;

        // Throws, so callers that hold the loop's lock must hold it through PulseCore::Lock, whose
        // destructor releases it while the stack unwinds.
        [[noreturn]] void Fail(const std::string& what)
        {
            ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError: " + Utils::LocaleStringToUnicode(what));
        }

        // A null pointer gives an empty string, so optional C strings can be passed straight in.
        std::wstring Wide(const char* p)
        {
            return p ? Utils::LocaleStringToUnicode(p) : std::wstring();
        }

        // Device ids leave through Wide and come back through here. Names are then compared
        // exactly, so the round trip has to reproduce the server's name.
        std::string Narrow(const std::wstring& s)
        {
            return Utils::UnicodeToLocaleString(s);
        }

        // Goes by the process id property, so a stream opened elsewhere in this process counts as
        // ours too, whichever connection made it. A stream without the property counts as foreign.
        // The id is read once, on the first call.
        bool IsOwnStream(pa_proplist* props)
        {
            static const std::string pid = std::to_string(::getpid());
            const char* p = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
            return p != nullptr && pid == p;
        }

        // ---- the session volume of this process per device, shared by every connection

        struct VolumeState
        {
            // PA_VOLUME_NORM is 100 %, that is no attenuation: the level of a session nobody has
            // set yet.
            pa_volume_t m_level = PA_VOLUME_NORM;
            bool m_muted = false;
            // Exact comparison of the raw integer level: recognising our own changes and
            // suppressing repeated reports both rest on it.
            bool operator==(const VolumeState& o) const { return m_level == o.m_level && m_muted == o.m_muted; }
        };

        // A session volume is an amplitude factor (the effective level is the product of the
        // session's and the stream's factors), while PulseAudio's volume scale is cubic: its
        // 50 % is -18 dB where a session's 0.5 is -6 dB. Convert, never divide.
        SessionVolume ToSession(const VolumeState& v)
        {
            SessionVolume s;
            // PulseAudio allows levels above 100 %, a session does not, hence the cap at 1.0.
            // Below it the cube applies: half of PA_VOLUME_NORM gives 0.5 * 0.5 * 0.5 = 0.125.
            s.m_level = std::min(1.0f, static_cast<float>(pa_sw_volume_to_linear(v.m_level)));
            s.m_muted = v.m_muted;
            return s;
        }

        // The inverse of ToSession for levels up to 1.0. For 0.5 the cube root is about 0.794, so
        // the result is about 52016 of PA_VOLUME_NORM's 65536.
        pa_volume_t ToPaVolume(float level)
        {
            // Without the clamp a level above 1.0 would amplify the stream.
            level = std::clamp(level, 0.0f, 1.0f);
            return pa_sw_volume_from_linear(level);
        }

        // Our own changes are recognised by value: the server does not say who changed a
        // stream, so a change that lands on a state we set recently carries our mark.
        struct Session
        {
            VolumeState m_state;
            // Set by the first Change and not reset afterwards. It tells a chosen state from the
            // mere default, so that a new stream is left alone until the engine has set something
            // for its device.
            bool m_setByUs = false;
            std::deque<std::pair<VolumeState, std::string>> m_ownStates;   // newest last
        };

        // Used by calling threads and by the loop thread of each connection. Their loop locks are
        // different ones, so the table has its own mutex and hands out copies, not references.
        class Sessions
        {
        public:
            static Sessions& Instance()
            {
                // Leaving it allocated means a loop thread still running at process exit cannot
                // meet a destroyed table.
                static Sessions* p = new Sessions;   // process-wide, never destroyed
                return *p;
            }

            // An unknown key is created on the spot and reads as full volume, unmuted.
            VolumeState Get(const std::string& key)
            {
                std::lock_guard lock(m_mutex);
                return m_map[key].m_state;
            }

            bool SetByUs(const std::string& key)
            {
                std::lock_guard lock(m_mutex);
                return m_map[key].m_setByUs;
            }

            VolumeState Change(const std::string& key, const boost::optional<pa_volume_t>& level,
                               const boost::optional<bool>& muted, const std::string& origin)
            {
                // Only the parts that are given change; the other part keeps its value. What is
                // remembered is the resulting whole state: setting level L and then muting records
                // (L, unmuted) and (L, muted), which are the states the streams' events can show.
                std::lock_guard lock(m_mutex);
                Session& s = m_map[key];
                if (level) s.m_state.m_level = *level;
                if (muted) s.m_state.m_muted = *muted;
                s.m_setByUs = true;
                s.m_ownStates.emplace_back(s.m_state, origin);
                // Bounds the history. An event that arrives after eight further changes is no
                // longer recognised and counts as someone else's.
                if (s.m_ownStates.size() > 8) s.m_ownStates.pop_front();
                return s.m_state;
            }

            // A stream of ours on the device now has v: the origin when we set it, else empty
            // (and v becomes the session's state).
            std::string Observed(const std::string& key, const VolumeState& v)
            {
                std::lock_guard lock(m_mutex);
                Session& s = m_map[key];
                // Newest first, so if the same state was set twice the later origin wins. A match
                // leaves m_state alone: after setting A and then B, the late event for A returns
                // A's origin while the session stays at B.
                for (auto i = s.m_ownStates.rbegin(); i != s.m_ownStates.rend(); ++i)
                    if (i->first == v) return i->second;
                // An outside change ends the validity of the old marks. We set 50 %, a user moves
                // to 70 % and back to 50 %: without the clearing, the last step would be reported
                // as ours.
                s.m_ownStates.clear();
                s.m_state = v;
                return {};
            }

        private:
            std::mutex m_mutex;
            std::map<std::string, Session> m_map;
        };

        // The server is part of the key because two servers may use the same device name, and the
        // middle part keeps a sink and a source of equal name apart.
        std::string SessionKey(const std::string& server, AudioDeviceType type, const std::string& name)
        {
            return server + (type == adtSpeakers ? "|sink|" : "|source|") + name;
        }

        // ---- the connection

        struct DeviceInfo
        {
            std::string m_name;
            std::string m_description;
            // The device's "alsa.card" property, empty when it has none; GetBoost needs it to find
            // the mixer.
            std::string m_card;
            // The server's number for the device, used to match streams to it. The name is what
            // identifies a device to callers.
            std::uint32_t m_index = PA_INVALID_INDEX;
        };

        struct StreamInfo
        {
            std::uint32_t m_index = PA_INVALID_INDEX;
            // Index of the sink or source the stream is attached to, comparable with
            // DeviceInfo::m_index of the same direction.
            std::uint32_t m_device = PA_INVALID_INDEX;
            VolumeState m_volume;
            // Kept because a volume is sent to the server as one value per channel.
            std::uint8_t m_channels = 1;
            bool m_own = false;
        };

        class PulseCore;

        struct Watch
        {
            AudioDeviceType m_type;
            std::string m_name;
            IAudioSystemBackend::SessionFn m_fn;
            // The state last handed to m_fn, or the one current at registration. Several streams
            // of ours on one device can each raise an event for the same new volume; this reduces
            // them to one report.
            VolumeState m_lastSeen;
        };

        // The threaded main loop's thread is the backend's event thread; every other thread
        // works under the loop's lock and waits for its operations with a deadline.
        class PulseCore : public std::enable_shared_from_this<PulseCore>
        {
        public:
            // Everything up to pa_threaded_mainloop_start runs without the lock, since no loop
            // thread exists yet. The callbacks are installed in that phase, so the thread finds
            // them in place when it begins.
            PulseCore()
            {
                m_loop = pa_threaded_mainloop_new();
                if (m_loop == nullptr) Fail("no main loop");
                // The context copies the properties, so the list is freed right after the context
                // is created, whether or not that succeeded.
                pa_proplist* props = pa_proplist_new();
                pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sonorel");
                m_ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Sonorel", props);
                pa_proplist_free(props);
                if (m_ctx == nullptr)
                {
                    pa_threaded_mainloop_free(m_loop);
                    Fail("no context");
                }
                m_stall = std::make_unique<PulseStallProbe>(m_loop, m_ctx);
                pa_context_set_state_callback(m_ctx, &PulseCore::OnSignal, this);
                pa_context_set_subscribe_callback(m_ctx, &PulseCore::OnSubscribe, this);
                if (pa_threaded_mainloop_start(m_loop) < 0)
                {
                    pa_context_unref(m_ctx);
                    pa_threaded_mainloop_free(m_loop);
                    Fail("main loop did not start");
                }
                // A destructor does not run for an object whose constructor throws, so a failed
                // connection has to stop the thread and free the loop here.
                try
                {
                    Connect();
                }
                catch (...)
                {
                    Shutdown();
                    throw;
                }
            }

            ~PulseCore() { Shutdown(); }

            PulseCore(const PulseCore&) = delete;
            PulseCore& operator=(const PulseCore&) = delete;

            // Scoped hold on the loop's lock. Callbacks run with this lock held, so while a Lock
            // exists none of them runs, except during a wait, which releases it.
            class Lock
            {
            public:
                explicit Lock(PulseCore& c) : m_c(c)
                {
                    // A wait on the loop thread would block the very thread that delivers the
                    // answer. Refusing here also means that event and watch functions must not
                    // call back into the backend.
                    if (pa_threaded_mainloop_in_thread(m_c.m_loop)) Fail("called from the sound server's event thread");
                    pa_threaded_mainloop_lock(m_c.m_loop);
                }
                ~Lock() { pa_threaded_mainloop_unlock(m_c.m_loop); }
                Lock(const Lock&) = delete;
                Lock& operator=(const Lock&) = delete;

            private:
                PulseCore& m_c;
            };

            // Under the lock: waits until op is done, the context fails or the deadline passes; at
            // once when the server is marked stalled.
            void Wait(pa_operation* op)
            {
                // Takes over the caller's reference to op and releases it on each path below. A
                // null op means the request could not even be started, and the context's error
                // number says why.
                if (op == nullptr) Fail(pa_strerror(pa_context_errno(m_ctx)));
                if (!WaitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }))
                {
                    // The queries pass a pointer to a local of their own stack frame as callback
                    // data. Cancelling guarantees that the callback is not called any more, so a
                    // late answer cannot write into the frame that Fail is about to unwind.
                    pa_operation_cancel(op);
                    pa_operation_unref(op);
                    Fail("the sound server did not answer");
                }
                // Read before the reference is dropped, since op may be gone afterwards. An
                // operation that is no longer running may also have been cancelled, for instance
                // by a broken connection, and then its result was not delivered.
                const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
                pa_operation_unref(op);
                if (!done) Fail("the sound server's answer was cancelled");
            }

            // Under the lock: true once done() holds; false when the context fails or the wait's
            // bound passes (which marks the server stalled), at once while it is marked.
            template <class F>
            bool WaitUntil(F&& done)
            {
                // Asked before the stall check, so something already complete succeeds even on a
                // stalled server.
                if (done()) return true;
                if (m_stall->Stalled())
                {
                    // A caller does not sit through the full timeout again for a server already
                    // known not to answer.
                    m_stall->Probe();
                    return false;
                }
                const auto deadline = std::chrono::steady_clock::now() + c_serverTimeout;
                // The condition is tested again after each wake, because a signal wakes all
                // waiters, whichever callback sent it.
                while (!done())
                {
                    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_ctx))) return false;
                    // Checked only when something wakes the thread. With the timer's 250 ms
                    // period, a 5 s bound can thus be overrun by about a quarter of a second.
                    if (std::chrono::steady_clock::now() > deadline)
                    {
                        m_stall->RanOut();
                        return false;
                    }
                    // Releases the lock while asleep and takes it back before returning, so the
                    // loop thread can dispatch answers meanwhile. Anything guarded by the lock may
                    // have changed afterwards. The call has no timeout of its own; OnWake supplies
                    // the wake-ups.
                    pa_threaded_mainloop_wait(m_loop);
                }
                return true;
            }

            const std::string& Server() const { return m_server; }

            // ---- queries, under the lock

            std::vector<DeviceInfo> Devices(AudioDeviceType type)
            {
                // The callbacks are plain function pointers without captures, so the result list
                // and the core travel through this struct. It stays alive long enough because Wait
                // leaves only once the operation has ended or been cancelled.
                struct Ctx { PulseCore* c; std::vector<DeviceInfo> list; } x{this, {}};
                if (type == adtSpeakers)
                    Wait(pa_context_get_sink_info_list(m_ctx, [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                        auto* x = static_cast<Ctx*>(u);
                        // The server calls back once per device with eol at 0, then once more with
                        // a nonzero eol and no device.
                        if (eol == 0 && i != nullptr) x->list.push_back(MakeInfo(i->name, i->description, i->proplist, i->index));
                        x->c->Signal();
                    }, &x));
                else
                    Wait(pa_context_get_source_info_list(m_ctx, [](pa_context*, const pa_source_info* i, int eol, void* u) {
                        auto* x = static_cast<Ctx*>(u);
                        // Monitor sources are dropped here, so the lookups built on this list do
                        // not find them either.
                        if (eol == 0 && i != nullptr && IsCaptureDevice(*i))
                            x->list.push_back(MakeInfo(i->name, i->description, i->proplist, i->index));
                        x->c->Signal();
                    }, &x));
                return x.list;
            }

            // Searches the filtered list instead of asking the server by name. A monitor's name
            // therefore gives none for adtMicrophone, which Defaults relies on.
            boost::optional<DeviceInfo> Device(AudioDeviceType type, const std::string& name)
            {
                for (auto& d : Devices(type))
                    if (d.m_name == name) return d;
                return boost::none;
            }

            // Also serves as the existence check of operations that need nothing else from the
            // device.
            DeviceInfo RequireDevice(AudioDeviceType type, const std::string& name)
            {
                auto d = Device(type, name);
                if (!d) ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError: no device " + Wide(name.c_str()));
                return *d;
            }

            // Returns the sink's and the source's name, each empty when there is no default. The
            // device lookup below is a second round trip and starts only after the first Wait has
            // returned, as both need the loop to run.
            std::pair<std::string, std::string> Defaults()
            {
                struct Ctx { PulseCore* c; std::string sink, source; } x{this, {}, {}};
                Wait(pa_context_get_server_info(m_ctx, [](pa_context*, const pa_server_info* i, void* u) {
                    auto* x = static_cast<Ctx*>(u);
                    if (i != nullptr)
                    {
                        x->sink = i->default_sink_name ? i->default_sink_name : "";
                        x->source = i->default_source_name ? i->default_source_name : "";
                    }
                    x->c->Signal();
                }, &x));
                // A server without a microphone makes a speaker's monitor its default source:
                // that is no microphone, so there is no default one.
                if (!x.source.empty() && !Device(adtMicrophone, x.source)) x.source.clear();
                return {x.sink, x.source};
            }

            // The server lists the streams of all clients, so the selection by process and by
            // device happens here, after the answer is complete.
            std::vector<StreamInfo> OwnStreams(AudioDeviceType type, std::uint32_t device)
            {
                struct Ctx { PulseCore* c; std::vector<StreamInfo> list; } x{this, {}};
                if (type == adtSpeakers)
                    Wait(pa_context_get_sink_input_info_list(m_ctx, [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
                        auto* x = static_cast<Ctx*>(u);
                        if (eol == 0 && i != nullptr) x->list.push_back(MakeStream(i->index, i->sink, i->volume, i->mute, i->proplist));
                        x->c->Signal();
                    }, &x));
                else
                    Wait(pa_context_get_source_output_info_list(m_ctx, [](pa_context*, const pa_source_output_info* i, int eol, void* u) {
                        auto* x = static_cast<Ctx*>(u);
                        if (eol == 0 && i != nullptr) x->list.push_back(MakeStream(i->index, i->source, i->volume, i->mute, i->proplist));
                        x->c->Signal();
                    }, &x));
                std::vector<StreamInfo> res;
                for (const auto& s : x.list)
                    if (s.m_own && s.m_device == device) res.push_back(s);
                return res;
            }

            // Under the lock or on the loop thread: starts (does not wait for) the change.
            pa_operation* ApplyToStream(AudioDeviceType type, const StreamInfo& s, const boost::optional<pa_volume_t>& level,
                                        const boost::optional<bool>& muted)
            {
                // The returned operation is the caller's to release, and is null when nothing was
                // requested or the request could not be started. With both parts given it belongs
                // to the mute request; the server handles one connection's requests in order, so
                // its answer comes after the volume's.
                pa_operation* last = nullptr;
                if (level)
                {
                    pa_cvolume cv;
                    // The same level goes to each channel, so a balance between channels set
                    // elsewhere is levelled out.
                    pa_cvolume_set(&cv, s.m_channels, *level);
                    last = type == adtSpeakers
                               ? pa_context_set_sink_input_volume(m_ctx, s.m_index, &cv, &PulseCore::OnSuccess, this)
                               : pa_context_set_source_output_volume(m_ctx, s.m_index, &cv, &PulseCore::OnSuccess, this);
                }
                if (muted)
                {
                    // Dropping the reference does not cancel the request; the volume change still
                    // goes through.
                    if (last) pa_operation_unref(last);
                    last = type == adtSpeakers
                               ? pa_context_set_sink_input_mute(m_ctx, s.m_index, *muted, &PulseCore::OnSuccess, this)
                               : pa_context_set_source_output_mute(m_ctx, s.m_index, *muted, &PulseCore::OnSuccess, this);
                }
                return last;
            }

            // ---- events

            void SetEventFn(const IAudioSystemBackend::EventFn& fn)
            {
                // Callbacks run under this lock, so once the call returns the previous function is
                // not running and will not be called again.
                Lock lock(*this);
                m_eventFn = fn;
            }

            // The caller holds the lock, unlike for RemoveWatch, which takes it itself. The list
            // keeps an iterator valid while other watches come and go, so it can serve as the
            // handle.
            std::list<Watch>::iterator AddWatch(const Watch& w)
            {
                m_watches.push_back(w);
                return std::prev(m_watches.end());
            }

            void RemoveWatch(std::list<Watch>::iterator i)
            {
                Lock lock(*this);
                m_watches.erase(i);
            }

            pa_context* Context() const { return m_ctx; }
            pa_threaded_mainloop* Loop() const { return m_loop; }
            // Wakes every thread waiting on the loop. The 0 means the loop thread does not pause
            // until a waiter has reacted.
            void Signal() { pa_threaded_mainloop_signal(m_loop, 0); }

        private:
            // A source that records what a sink plays has no counterpart among capture
            // endpoints: taking it as a microphone would send the speakers' sound to the peer.
            static bool IsCaptureDevice(const pa_source_info& i) { return i.monitor_of_sink == PA_INVALID_INDEX; }

            // Copies all strings, since the server's info structure is valid only during the
            // callback.
            static DeviceInfo MakeInfo(const char* name, const char* description, pa_proplist* props, std::uint32_t index)
            {
                DeviceInfo d;
                d.m_name = name ? name : "";
                d.m_description = description ? description : "";
                const char* card = props ? pa_proplist_gets(props, "alsa.card") : nullptr;
                d.m_card = card ? card : "";
                d.m_index = index;
                return d;
            }

            static StreamInfo MakeStream(std::uint32_t index, std::uint32_t device, const pa_cvolume& cv, int mute,
                                         pa_proplist* props)
            {
                StreamInfo s;
                s.m_index = index;
                s.m_device = device;
                // The loudest channel stands for the stream: channels at 50 % and 80 % are
                // reported as 80 %.
                s.m_volume.m_level = pa_cvolume_max(&cv);
                s.m_volume.m_muted = mute != 0;
                // Never 0, so that a volume built later for this stream has at least one channel.
                s.m_channels = cv.channels > 0 ? cv.channels : 1;
                s.m_own = IsOwnStream(props);
                return s;
            }

            // Carries no information about the new state; the waiting thread wakes and reads the
            // context's state itself.
            static void OnSignal(pa_context*, void* u) { static_cast<PulseCore*>(u)->Signal(); }

            static void OnSuccess(pa_context*, int, void* u) { static_cast<PulseCore*>(u)->Signal(); }

            static void OnWake(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* u)
            {
                auto* c = static_cast<PulseCore*>(u);
                c->Signal();
                // A time event fires once, so it is armed again each time and goes on ticking for
                // as long as the connection lives.
                pa_context_rttime_restart(c->m_ctx, e, pa_rtclock_now() + c_wakeUsec);
            }

            void Connect()
            {
                Lock lock(*this);
                // A null server name leaves the choice to PulseAudio's own configuration and
                // environment. PA_CONTEXT_NOAUTOSPAWN makes a missing server an error instead of
                // starting one.
                if (pa_context_connect(m_ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                    Fail(pa_strerror(pa_context_errno(m_ctx)));
                // Has to exist before the first wait below, which could otherwise sleep past its
                // deadline when no callback arrives.
                m_wake = pa_context_rttime_new(m_ctx, pa_rtclock_now() + c_wakeUsec, &PulseCore::OnWake, this);
                const auto deadline = std::chrono::steady_clock::now() + Platform::c_soundServerConnectWait;
                // Not done through WaitUntil: this phase has its own time limit, reports the
                // context's own error text, and does not mark the server as stalled when the limit
                // passes.
                for (;;)
                {
                    const pa_context_state_t st = pa_context_get_state(m_ctx);
                    if (st == PA_CONTEXT_READY) break;
                    if (!PA_CONTEXT_IS_GOOD(st)) Fail(pa_strerror(pa_context_errno(m_ctx)));
                    if (std::chrono::steady_clock::now() > deadline) Fail("the sound server did not answer");
                    pa_threaded_mainloop_wait(m_loop);
                }
                const char* server = pa_context_get_server(m_ctx);
                m_server = server ? server : "";
                m_stall->Connected(m_server);
                // Subscribed before the lists are read, so a device that appears in between is not
                // missed. If it shows up in both the list and an event, the maps are keyed by
                // index and it is merely stored twice.
                Wait(pa_context_subscribe(m_ctx,
                                          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                                              PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                              PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                                          &PulseCore::OnSuccess, this));
                // Events name devices by index only: keep the names to report removals.
                for (const auto& d : Devices(adtSpeakers))
                    m_sinks[d.m_index] = d.m_name;
                for (const auto& d : Devices(adtMicrophone))
                    m_sources[d.m_index] = d.m_name;
                // The baseline for OnServerInfo, so the first server event reports only defaults
                // that really differ.
                std::tie(m_defaultSink, m_defaultSource) = Defaults();
            }

            void Shutdown()
            {
                // Makes a second call do nothing.
                if (m_loop == nullptr) return;
                // Stopping the loop joins its thread, and a thread cannot join itself. The last
                // reference to the core must therefore not be dropped inside a callback.
                ESS_ASSERT(!pa_threaded_mainloop_in_thread(m_loop));
                pa_threaded_mainloop_lock(m_loop);
                // The timer belongs to the loop and has to go before the loop is freed. It is null
                // when the connection attempt failed before creating it.
                if (m_wake != nullptr) pa_threaded_mainloop_get_api(m_loop)->time_free(m_wake);
                m_wake = nullptr;
                if (m_stall) m_stall->Stop();
                // Removed first, because disconnecting changes the context's state and would
                // otherwise call back into an object being torn down.
                pa_context_set_state_callback(m_ctx, nullptr, nullptr);
                pa_context_set_subscribe_callback(m_ctx, nullptr, nullptr);
                pa_context_disconnect(m_ctx);
                pa_context_unref(m_ctx);
                // Must be released before the stop: the loop thread needs the lock to finish, and
                // the stop waits for that thread.
                pa_threaded_mainloop_unlock(m_loop);
                pa_threaded_mainloop_stop(m_loop);
                pa_threaded_mainloop_free(m_loop);
                m_loop = nullptr;
            }

            // ---- on the loop thread

            void Send(AudioDeviceEvent::Kind kind, const std::string& id)
            {
                // Events that arrive while no function is registered are dropped, not queued. The
                // function runs with the loop's lock held, so a slow one delays all requests and
                // events of this connection.
                if (!m_eventFn) return;
                AudioDeviceEvent e;
                e.m_kind = kind;
                e.m_id = Wide(id.c_str());
                m_eventFn(e);
            }

            static void OnSubscribe(pa_context* ctx, pa_subscription_event_type_t t, std::uint32_t index, void* u)
            {
                auto* c = static_cast<PulseCore*>(u);
                // The event value packs what the event is about and what happened to it into
                // separate bits.
                const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
                const unsigned kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE)
                {
                    const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
                    auto& names = sink ? c->m_sinks : c->m_sources;
                    if (kind == PA_SUBSCRIPTION_EVENT_NEW)
                    {
                        // The event has only the index, and the loop thread may not wait for the
                        // name, so the work continues in OnNewDevice when the answer comes. If the
                        // device has vanished by then, the answer holds no device and nothing is
                        // sent.
                        pa_operation* op = sink
                            ? pa_context_get_sink_info_by_index(ctx, index, [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                                  if (eol == 0 && i != nullptr) static_cast<PulseCore*>(u)->OnNewDevice(true, i->index, i->name);
                              }, c)
                            : pa_context_get_source_info_by_index(ctx, index, [](pa_context*, const pa_source_info* i, int eol, void* u) {
                                  if (eol == 0 && i != nullptr && IsCaptureDevice(*i))
                                      static_cast<PulseCore*>(u)->OnNewDevice(false, i->index, i->name);
                              }, c);
                        // Gives up only our reference; the request goes on and its callback still
                        // comes.
                        if (op) pa_operation_unref(op);
                    }
                    else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
                    {
                        auto i = names.find(index);
                        // An index not in the map was never announced, for example a monitor
                        // source, so its removal is not reported either.
                        if (i == names.end()) return;
                        // Copied because the erase destroys the stored string, which Send still
                        // needs.
                        const std::string name = i->second;
                        names.erase(i);
                        c->Send(AudioDeviceEvent::Disconnected, name);
                    }
                }
                else if (facility == PA_SUBSCRIPTION_EVENT_SERVER)
                {
                    // The event does not say what changed on the server, so the current defaults
                    // are fetched and compared with the stored ones.
                    pa_operation* op = pa_context_get_server_info(ctx, [](pa_context*, const pa_server_info* i, void* u) {
                        if (i != nullptr) static_cast<PulseCore*>(u)->OnServerInfo(i);
                    }, c);
                    if (op) pa_operation_unref(op);
                }
                else if ((facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT || facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) &&
                         kind != PA_SUBSCRIPTION_EVENT_REMOVE)
                {
                    // The info callbacks are not told the kind of event, so the kind is passed on
                    // through the choice of callback.
                    const bool isNew = kind == PA_SUBSCRIPTION_EVENT_NEW;
                    pa_operation* op = nullptr;
                    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT)
                        op = pa_context_get_sink_input_info(ctx, index, isNew ? &PulseCore::OnNewSinkInput : &PulseCore::OnSinkInput, c);
                    else
                        op = pa_context_get_source_output_info(ctx, index, isNew ? &PulseCore::OnNewSourceOutput : &PulseCore::OnSourceOutput, c);
                    if (op) pa_operation_unref(op);
                }
            }

            void OnNewDevice(bool sink, std::uint32_t index, const char* name)
            {
                (sink ? m_sinks : m_sources)[index] = name ? name : "";
                Send(AudioDeviceEvent::Activated, name ? name : "");
            }

            // Once per kind whose default changed.
            void OnServerInfo(const pa_server_info* i)
            {
                // Runs on the loop thread, where Defaults cannot be used because it waits. The
                // cached source names answer the same question here.
                const std::string sink = i->default_sink_name ? i->default_sink_name : "";
                std::string source = i->default_source_name ? i->default_source_name : "";
                // A monitor (never among the known sources) as the default: no default microphone.
                if (!IsKnownSource(source)) source.clear();
                if (sink != m_defaultSink)
                {
                    m_defaultSink = sink;
                    Send(AudioDeviceEvent::DefaultChanged, sink);
                }
                // A default that moves from a microphone to a monitor ends up as an event with an
                // empty id. A move from one monitor to another leaves the empty name unchanged and
                // sends nothing.
                if (source != m_defaultSource)
                {
                    m_defaultSource = source;
                    Send(AudioDeviceEvent::DefaultChanged, source);
                }
            }

            // A linear search, as the map is ordered by index and not by name.
            bool IsKnownSource(const std::string& name) const
            {
                return std::any_of(m_sources.begin(), m_sources.end(), [&](const auto& s) { return s.second == name; });
            }

            // This and the next three callbacks differ only in direction and in the isNew flag
            // they pass; the end marker, which has no stream, is ignored.
            static void OnSinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* u)
            {
                if (eol == 0 && i != nullptr)
                    static_cast<PulseCore*>(u)->OnStream(adtSpeakers, MakeStream(i->index, i->sink, i->volume, i->mute, i->proplist), false);
            }
            static void OnNewSinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* u)
            {
                if (eol == 0 && i != nullptr)
                    static_cast<PulseCore*>(u)->OnStream(adtSpeakers, MakeStream(i->index, i->sink, i->volume, i->mute, i->proplist), true);
            }
            static void OnSourceOutput(pa_context*, const pa_source_output_info* i, int eol, void* u)
            {
                if (eol == 0 && i != nullptr)
                    static_cast<PulseCore*>(u)->OnStream(adtMicrophone, MakeStream(i->index, i->source, i->volume, i->mute, i->proplist), false);
            }
            static void OnNewSourceOutput(pa_context*, const pa_source_output_info* i, int eol, void* u)
            {
                if (eol == 0 && i != nullptr)
                    static_cast<PulseCore*>(u)->OnStream(adtMicrophone, MakeStream(i->index, i->source, i->volume, i->mute, i->proplist), true);
            }

            // Handles new and changed streams differently: a new one receives the session's state,
            // a changed one reports its state to the session and the watches.
            void OnStream(AudioDeviceType type, const StreamInfo& s, bool isNew)
            {
                if (!s.m_own) return;
                const auto& names = type == adtSpeakers ? m_sinks : m_sources;
                auto n = names.find(s.m_device);
                // A stream on a device not in the map, such as one recording a monitor, belongs to
                // no session.
                if (n == names.end()) return;
                const std::string key = SessionKey(m_server, type, n->second);
                Sessions& sessions = Sessions::Instance();
                if (isNew)
                {
                    // A new stream of ours takes the volume the engine set for the device.
                    if (!sessions.SetByUs(key)) return;
                    // The latest state, including an outside change seen since the engine's own:
                    // with 50 % set by the engine and then 70 % by a user, the new stream gets 70
                    // %.
                    const VolumeState v = sessions.Get(key);
                    // Skips the request, and the change event it would cause, when the stream
                    // already starts with the right volume.
                    if (!(v == s.m_volume))
                    {
                        pa_operation* op = ApplyToStream(type, s, v.m_level, v.m_muted);
                        if (op) pa_operation_unref(op);
                    }
                    // The initial volume of a new stream is not treated as a change, so it neither
                    // overwrites the session's state nor reaches a watch.
                    return;
                }
                // Called once per event and even without watches, so the table follows outside
                // changes in any case.
                const std::string origin = sessions.Observed(key, s.m_volume);
                for (auto& w : m_watches)
                {
                    if (w.m_type != type || w.m_name != n->second || w.m_lastSeen == s.m_volume) continue;
                    w.m_lastSeen = s.m_volume;
                    SessionReport r;
                    r.m_volume = ToSession(s.m_volume);
                    r.m_origin = origin;
                    // Runs with the loop's lock held. The function must not release its own watch
                    // here, since RemoveWatch takes the lock and that throws on this thread.
                    w.m_fn(r);
                }
            }

            // Null once Shutdown is through, which is how a repeated call is recognised.
            pa_threaded_mainloop* m_loop = nullptr;
            pa_context* m_ctx = nullptr;
            pa_time_event* m_wake = nullptr;
            std::unique_ptr<PulseStallProbe> m_stall;
            // Written while connecting, before the core is shared, and constant from then on. It
            // forms the first part of the session keys.
            std::string m_server;
            // Touched under the lock or on the loop thread.
            IAudioSystemBackend::EventFn m_eventFn;
            // Device names by server index. The sources hold capture devices only, which is what
            // lets IsKnownSource tell a microphone from a monitor.
            std::map<std::uint32_t, std::string> m_sinks, m_sources;
            std::string m_defaultSink, m_defaultSource;
            std::list<Watch> m_watches;
        };

        // The watch lasts as long as this object. The shared reference keeps the core, and with it
        // the list that m_i points into, alive. Must not be destroyed on the loop thread, where
        // taking the lock throws.
        class WatchHandle : public Utils::IBasicInterface
        {
        public:
            WatchHandle(std::shared_ptr<PulseCore> core, std::list<Watch>::iterator i) : m_core(std::move(core)), m_i(i) {}
            ~WatchHandle() override { m_core->RemoveWatch(m_i); }

        private:
            std::shared_ptr<PulseCore> m_core;
            std::list<Watch>::iterator m_i;
        };

        // A silent playback stream of the phone role; the loop thread feeds it on demand.
        class SilentStream : public Utils::IBasicInterface
        {
        public:
            // Returns only once the stream is ready, and throws otherwise. The lock is held
            // throughout, apart from the wait.
            SilentStream(std::shared_ptr<PulseCore> core, const std::string& sink) : m_core(std::move(core))
            {
                PulseCore::Lock lock(*m_core);
                const pa_sample_spec ss{PA_SAMPLE_S16LE, 8000, 1};
                pa_proplist* props = pa_proplist_new();
                // The server's role ducking, where it is loaded, reacts to the role of a stream
                // and not to its sound, so silence is enough to trigger it.
                pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
                pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Sonorel ducking");
                m_stream = pa_stream_new_with_proplist(m_core->Context(), "Sonorel ducking", &ss, nullptr, props);
                pa_proplist_free(props);
                if (m_stream == nullptr) Fail(pa_strerror(pa_context_errno(m_core->Context())));
                pa_stream_set_state_callback(m_stream, [](pa_stream*, void* u) { static_cast<PulseCore*>(u)->Signal(); }, m_core.get());
                pa_stream_set_write_callback(m_stream, &SilentStream::OnWrite, nullptr);
                // 50 ms of buffer.
                pa_buffer_attr attr;
                attr.maxlength = static_cast<std::uint32_t>(-1);
                // 8000 samples of 2 bytes make 16000 bytes per second, so 50 ms is 800 bytes. The
                // fields set to -1 are left to the server's defaults.
                attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50 * PA_USEC_PER_MSEC, &ss));
                attr.prebuf = static_cast<std::uint32_t>(-1);
                attr.minreq = static_cast<std::uint32_t>(-1);
                attr.fragsize = static_cast<std::uint32_t>(-1);
                if (pa_stream_connect_playback(m_stream, sink.c_str(), &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
                {
                    // Taken before Drop, whose calls may replace the context's last error.
                    const std::string err = pa_strerror(pa_context_errno(m_core->Context()));
                    // The destructor does not run after a throwing constructor, so the stream is
                    // released by hand.
                    Drop();
                    Fail(err);
                }
                // Waits for either outcome, not just for success, so a refused stream fails at
                // once instead of at the deadline. Which of the two it was is checked below.
                const bool settled = m_core->WaitUntil([this] {
                    const pa_stream_state_t st = pa_stream_get_state(m_stream);
                    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
                });
                if (!settled || pa_stream_get_state(m_stream) != PA_STREAM_READY)
                {
                    const std::string err = pa_strerror(pa_context_errno(m_core->Context()));
                    Drop();
                    Fail("the silent stream did not start: " + err);
                }
            }

            ~SilentStream() override
            {
                PulseCore::Lock lock(*m_core);
                Drop();
            }

        private:
            // Runs on the loop thread when the server wants nbytes more. Offering less would let
            // the buffer run dry, so it loops until the request is met.
            static void OnWrite(pa_stream* s, std::size_t nbytes, void*)
            {
                while (nbytes > 0)
                {
                    void* data = nullptr;
                    // In: the size we would like. Out: the size of the buffer actually granted,
                    // which may differ, so the amount left is counted from n.
                    std::size_t n = nbytes;
                    if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr || n == 0) return;
                    // Zero bytes are silence in signed 16-bit samples.
                    std::memset(data, 0, n);
                    // The memory came from pa_stream_begin_write and belongs to the stream, hence
                    // no free function.
                    if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
                    // nbytes is unsigned: with 100 left and 160 granted, a plain subtraction would
                    // wrap around to a huge count. This way it ends at 0.
                    nbytes -= std::min(n, nbytes);
                }
            }

            // The caller holds the lock. The callbacks are removed before the disconnect, so the
            // state change it causes calls nobody. A second call does nothing.
            void Drop()
            {
                if (m_stream == nullptr) return;
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                pa_stream_set_write_callback(m_stream, nullptr, nullptr);
                pa_stream_disconnect(m_stream);
                pa_stream_unref(m_stream);
                m_stream = nullptr;
            }

            std::shared_ptr<PulseCore> m_core;
            pa_stream* m_stream = nullptr;
        };

        // The code below treats whatever is not adtSpeakers as a microphone, so another value
        // would silently act on the sources.
        void CheckType(AudioDeviceType type)
        {
            ESS_ASSERT(( type == adtSpeakers ) || ( type == adtMicrophone ));
        }

        class PulseBackend : public IAudioSystemBackend
        {
        public:
            // Connects right away: constructing a backend blocks until the server has answered and
            // throws AudioDeviceError if it does not.
            PulseBackend() : m_core(std::make_shared<PulseCore>()) {}

            std::vector<SystemDevice> ListDevices(AudioDeviceType type) override
            {
                CheckType(type);
                PulseCore::Lock lock(*m_core);
                std::vector<SystemDevice> res;
                for (const auto& d : m_core->Devices(type))
                    res.push_back({Wide(d.m_name.c_str()), Wide(d.m_description.c_str())});
                return res;
            }

            // The id is the device's PulseAudio name, as in ListDevices, and is empty when there
            // is no default.
            std::wstring DefaultDeviceId(AudioDeviceType type) override
            {
                CheckType(type);
                PulseCore::Lock lock(*m_core);
                const auto d = m_core->Defaults();
                return Wide((type == adtSpeakers ? d.first : d.second).c_str());
            }

            void StartDeviceEvents(const EventFn& fn) override { m_core->SetEventFn(fn); }
            void StopDeviceEvents() override { m_core->SetEventFn({}); }

            SessionVolume GetSessionVolume(AudioDeviceType type, const std::wstring& id) override
            {
                CheckType(type);
                PulseCore::Lock lock(*m_core);
                return ToSession(Current(type, Narrow(id)));
            }

            void SetSessionLevel(AudioDeviceType type, const std::wstring& id, float level,
                                 const std::string& origin) override
            {
                // The mute part is left out, so a muted session stays muted while its level
                // changes.
                Change(type, id, ToPaVolume(level), boost::none, origin);
            }

            void SetSessionMute(AudioDeviceType type, const std::wstring& id, bool muted,
                                const std::string& origin) override
            {
                Change(type, id, boost::none, muted, origin);
            }

            std::shared_ptr<Utils::IBasicInterface> WatchSession(AudioDeviceType type, const std::wstring& id,
                                                                 const SessionFn& fn) override
            {
                CheckType(type);
                PulseCore::Lock lock(*m_core);
                const std::string name = Narrow(id);
                // Starts from the present volume, so the first report is a difference from what
                // the caller could already have read.
                Watch w{type, name, fn, Current(type, name)};
                return std::make_shared<WatchHandle>(m_core, m_core->AddWatch(w));
            }

            float GetBoost(const std::wstring& id) override
            {
                std::string card;
                {
                    // The block ends the lock before the ALSA lookup, so a slow mixer does not
                    // hold up this connection's events.
                    PulseCore::Lock lock(*m_core);
                    card = m_core->RequireDevice(adtMicrophone, Narrow(id)).m_card;
                }
                // -1 stands for a microphone without an ALSA card, where there is no mixer to look
                // in.
                return card.empty() ? -1.0f : FindAlsaBoost(card);
            }

            // The server's role ducking lowers only streams of the ducked roles; the engine's
            // own streams carry none of them, so there is nothing to set on the server.
            void SetDuckingOptOut(const std::wstring& id, bool) override
            {
                // What remains is the check that the speaker exists, so an unknown id still
                // throws.
                PulseCore::Lock lock(*m_core);
                m_core->RequireDevice(adtSpeakers, Narrow(id));
            }

            std::shared_ptr<Utils::IBasicInterface> StartSilentStream(const std::wstring& id) override
            {
                // No lock here, as the constructor takes it. The stream shares ownership of the
                // core, so it may outlive this backend.
                return std::make_shared<SilentStream>(m_core, Narrow(id));
            }

        private:
            // Under the lock: the first own stream's volume, else the session's.
            VolumeState Current(AudioDeviceType type, const std::string& name)
            {
                // Required even if the session has a stored state, so a device that is gone throws
                // instead of returning an old volume.
                const DeviceInfo d = m_core->RequireDevice(type, name);
                const auto streams = m_core->OwnStreams(type, d.m_index);
                if (!streams.empty()) return streams.front().m_volume;
                // The server keeps a volume per stream; with no stream open, the table is the only
                // source for the session's state.
                return Sessions::Instance().Get(SessionKey(m_core->Server(), type, name));
            }

            // For example, a level of 0.5 becomes about 52016, is recorded with its origin and
            // sent to the streams. Their change event carries the same number, Observed finds it,
            // and the watches get about 0.5 with that origin.
            void Change(AudioDeviceType type, const std::wstring& id, const boost::optional<pa_volume_t>& level,
                        const boost::optional<bool>& muted, const std::string& origin)
            {
                CheckType(type);
                PulseCore::Lock lock(*m_core);
                const std::string name = Narrow(id);
                // Looked up before the table is touched, so an unknown device leaves no session
                // state behind.
                const DeviceInfo d = m_core->RequireDevice(type, name);
                // Marked before the streams change, so their change events are known as ours.
                Sessions::Instance().Change(SessionKey(m_core->Server(), type, name), level, muted, origin);
                // With no stream open the loop does nothing and the state waits in the table until
                // OnStream applies it to the next new stream.
                for (const auto& s : m_core->OwnStreams(type, d.m_index))
                    m_core->Wait(m_core->ApplyToStream(type, s, level, muted));
            }

            std::shared_ptr<PulseCore> m_core;
        };

        class PulseSystem : public IAudioSystem
        {
        public:
            // Answered from the kept connection's state: the facade asks before every
            // operation, on the engine's thread.
            bool Reachable() override
            {
                // A reference of our own, so that another thread replacing m_monitor cannot
                // destroy the monitor while this one is waiting on it.
                std::shared_ptr<PulseServerMonitor> monitor;
                {
                    std::lock_guard lock(m_mutex);
                    // Read on each call, so a changed variable leads to a new monitor for the new
                    // server. Unset and empty count as the same.
                    const char* env = std::getenv("PULSE_SERVER");
                    const std::string server = env ? env : "";
                    if (!m_monitor || m_monitor->Server() != server) m_monitor = std::make_shared<PulseServerMonitor>(server);
                    monitor = m_monitor;
                }
                // Outside the mutex, because this may wait; other callers can pick up the monitor
                // in the meantime.
                return monitor->Reachable(Platform::c_soundServerConnectWait);
            }

            std::shared_ptr<IAudioSystemBackend> Connect() override
            {
                try
                {
                    // Each call makes a new backend with its own connection and loop thread; what
                    // the backends share is the session table.
                    return std::make_shared<PulseBackend>();
                }
                catch (const AudioDeviceError&)
                {
                    // The detailed text is replaced by a uniform one, so callers see the same
                    // error whatever made the connection fail.
                    ESS_THROW_MSG(AudioDeviceError, L"AudioDeviceError");
                }
            }

        private:
            std::mutex m_mutex;
            std::shared_ptr<PulseServerMonitor> m_monitor;
        };
    }

    IAudioSystem& PulseAudioSystem()
    {
        // Created on first use, which C++ makes thread-safe for a local static. No server is
        // contacted until one of its methods is called.
        static PulseSystem* p = new PulseSystem;   // process-wide, never destroyed
        return *p;
    }
}
