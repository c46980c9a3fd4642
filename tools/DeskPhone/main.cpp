// The desktop side of one call, run inside the remote session as a softphone would: it opens
// the channel, holds the session with the plug-in, waits for the engine's ClientInfo and
// device lists, then sends a call's control records on a fixed timeline:
//
//   0 s  StreamStartData (Opus or PCMU, remote = the RTP peer on 127.0.0.1)
//   2 s  DtmfData "123#" in the stream
//   N/2 - 0.4 s  SpkMp3Binary with the ring tone, then TestAudioDev to play it
//   N/2 s with --headset: waits (at most 10 s) for a speaker and a microphone whose names hold
//        "HeadsetSpeaker" and "HeadsetMic" in the engine's device lists, as when a headset is
//        plugged in, and selects them (SetAudioDeviceRequest); 1 s after they appear when
//        they were not there yet at N/2 s
//   N/2 + 2 s (at least 1.5 s after the switch)  DtmfPlayer (digits played by the engine itself)
//   N s  StreamStopData
//
//   DeskPhone --report FILE [--client-info-only] [--peer-port P] [--codec opus|pcmu]
//             [--seconds N] [--ring FILE.mp3] [--headset] [--channel NAME] [--open-timeout MS]
//
// Progress goes to standard output, one line per step. The report (JSON) holds what was sent
// and when (CLOCK_MONOTONIC nanoseconds, comparable with the RTP peer's times on the same
// machine) and what came back. Exit code 0 when every step was sent and the session held; 1
// when a step failed; 2 on bad arguments or when the channel cannot be opened.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "DesktopWire/ControlWire.h"
#include "SessionServer.h"
#include "XrdpChannel.h"

namespace
{
    using namespace DeskPhone;
    using namespace DesktopWire;
    using Clock = std::chrono::steady_clock;

    struct Options
    {
        std::string report;
        bool clientInfoOnly = false;
        int peerPort = 0;
        std::string codec = "opus";
        int seconds = 15;
        std::string ring;
        std::string channel = "ZaZoDAv";
        int openTimeoutMs = 20000;
        bool headset = false;
    };

    constexpr std::int32_t c_reqSetAudioDevice = 6;

    // One device of the engine's lists: its pjmedia name and its system name.
    struct Device
    {
        std::string pjName, uiName;
        bool input = false;
    };

    // The devices of an AudioDeviceListUpdate: per list a vector of (pjmedia name, system
    // name) pairs, then whether it lists microphones, then its default. Anything else stops
    // the walk: what was read so far is kept.
    std::vector<Device> ParseDeviceLists(const std::vector<Field>& fields)
    {
        std::vector<Device> all;
        std::size_t i = 0;
        while (i < fields.size() && fields[i].code == 15)
        {
            const std::int64_t count = fields[i++].number;
            if (count < 0 || static_cast<std::size_t>(count) > (fields.size() - i) / 2) break;
            std::vector<Device> list;
            for (std::int64_t k = 0; k < count; ++k, i += 2)
            {
                if (fields[i].code != 11 || fields[i + 1].code != 11) return all;
                list.push_back({fields[i].text, fields[i + 1].text, false});
            }
            if (i >= fields.size() || fields[i].code != 0) break;
            const bool input = fields[i++].number != 0;
            for (Device& d : list) d.input = input;
            all.insert(all.end(), list.begin(), list.end());
            if (i < fields.size() && fields[i].code == 3) ++i;
        }
        return all;
    }

    std::int64_t MonotonicNs()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    void Step(const std::string& text)
    {
        std::printf("deskphone: %s\n", text.c_str());
        std::fflush(stdout);
    }

    std::string JsonText(const std::string& s)
    {
        std::string out = "\"";
        for (const char c : s)
        {
            if (c == '"' || c == '\\')
            {
                out.push_back('\\');
                out.push_back(c);
            }
            else if (static_cast<unsigned char>(c) < 0x20)
            {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            }
            else
                out.push_back(c);
        }
        return out + "\"";
    }

    std::string Sdp(int port, const std::string& codec)
    {
        const bool opus = codec == "opus";
        // Mono Opus: the engine's conference bridge is mono. Telephone events run at the
        // codec's clock rate.
        const std::string pt = opus ? "105" : "0";
        std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                        "m=audio " + std::to_string(port) + " RTP/AVP " + pt + " 101\r\n";
        s += opus ? "a=rtpmap:105 opus/48000\r\na=fmtp:105 useinbandfec=1\r\n"
                    "a=rtpmap:101 telephone-event/48000\r\n"
                  : "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
        s += "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
        return s;
    }

    class Call
    {
    public:
        explicit Call(const Options& o)
            : m_opt(o), m_session([this](const Bytes& b) { return m_channel.Write(b.data(), b.size(), m_error); })
        {
        }

        int Run()
        {
            if (!m_channel.Open(m_opt.channel, m_opt.openTimeoutMs, m_error))
            {
                Step("FAILED opening the channel: " + m_error);
                Finish("open channel");
                return 2;
            }
            Step("channel " + m_opt.channel + " open");

            if (!WaitForSession()) return Finish("session");
            Step("session up");
            if (!WaitFor([&] { return m_clientInfo; }, 40000, "ClientInfo from the engine")) return Finish("ClientInfo");
            Step("ClientInfo received");
            if (m_opt.clientInfoOnly) return Finish("");

            // Requests before the engine's media side exists are dropped: its device lists
            // say it is there.
            if (WaitFor([&] { return m_deviceLists; }, 15000, "the engine's device lists", false))
                Step("device lists received");

            const Bytes mp3 = ReadRing();
            const auto start = Clock::now();
            m_streamStartNs = MonotonicNs();
            if (!Send(reqStreamStart,
                      Fields().Text("call1").Text(Sdp(8100, m_opt.codec)).Text(Sdp(m_opt.peerPort, m_opt.codec)),
                      "StreamStartData " + m_opt.codec + " to 127.0.0.1:" + std::to_string(m_opt.peerPort)))
                return Finish("StreamStartData");

            if (!Pump(start + std::chrono::seconds(2))) return Finish("call");
            m_dtmfNs = MonotonicNs();
            if (!Send(reqDtmf, Fields().Text("call1").Text(m_dtmf), "DtmfData \"" + m_dtmf + "\"")) return Finish("DtmfData");

            // The ring test plays in the moment before the headset is selected (a rebuild for
            // a new device ends it): the talk around it is measured, the ring is not.
            const auto half = start + std::chrono::milliseconds(m_opt.seconds * 500);
            if (!Pump(half - std::chrono::milliseconds(400))) return Finish("call");
            if (!mp3.empty())
            {
                if (!Send(reqSpkMp3Binary, Fields().Blob(mp3), "SpkMp3Binary (" + std::to_string(mp3.size()) + " bytes)"))
                    return Finish("SpkMp3Binary");
                if (!Send(reqTestAudioDev, Fields().Bool(false), "TestAudioDev")) return Finish("TestAudioDev");
            }

            if (m_opt.headset)
            {
                if (!Pump(start + std::chrono::milliseconds(m_opt.seconds * 500))) return Finish("call");
                if (!SwitchToHeadset()) return Finish("SetAudioDeviceRequest");
            }

            // The keys play once the device pair has settled, where nobody talks, and at
            // least 1.5 s after a late switch.
            if (!Pump(std::max(half + std::chrono::seconds(2), Clock::now() + std::chrono::milliseconds(1500))))
                return Finish("call");
            if (!Send(reqDtmfPlayer, Fields().Text("player1").Text(m_playerDigits).Bool(false),
                      "DtmfPlayer \"" + m_playerDigits + "\""))
                return Finish("DtmfPlayer");

            if (!Pump(start + std::chrono::seconds(m_opt.seconds))) return Finish("call");
            m_streamStopNs = MonotonicNs();
            if (!Send(reqStreamStop, Fields().Text("call1"), "StreamStopData")) return Finish("StreamStopData");
            // What the engine still reports about the call.
            if (!Pump(Clock::now() + std::chrono::milliseconds(800))) return Finish("call");
            return Finish("");
        }

    private:
        const Device* Find(bool input, const std::string& part) const
        {
            for (const Device& d : m_deviceList)
                if (d.input == input && d.uiName.find(part) != std::string::npos) return &d;
            return nullptr;
        }

        // False only when the channel fails; a headset that never shows is reported as such.
        bool SwitchToHeadset()
        {
            const auto found = [&] { return Find(true, "HeadsetMic") && Find(false, "HeadsetSpeaker"); };
            const bool already = found();
            if (!WaitFor(found, 10000, "headset in the engine's device lists", false))
            {
                m_switchNote = "no headset in the engine's device lists";
                return m_session.Connected();
            }
            // A user picks a headset a moment after plugging it in, not within the engine's
            // own rebuild for the new device: one that shows up late is selected 1 s later.
            if (!already && !Pump(Clock::now() + std::chrono::seconds(1))) return false;
            const Device mic = *Find(true, "HeadsetMic");
            const Device spk = *Find(false, "HeadsetSpeaker");
            const auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
            Fields f;
            f.Wide(wide(mic.pjName)).Wide(wide(mic.uiName)).Wide(wide(spk.pjName)).Wide(wide(spk.uiName));
            m_switchNs = MonotonicNs();
            if (!Send(c_reqSetAudioDevice, f, "SetAudioDeviceRequest \"" + mic.uiName + "\", \"" + spk.uiName + "\""))
                return false;
            m_switchNote = "switched";
            return true;
        }

        bool Send(std::int32_t cmd, const Fields& f, const std::string& what)
        {
            const std::string packet = Request(cmd, f.Payload());
            if (!m_session.SendData(Bytes(packet.begin(), packet.end())))
            {
                Step("FAILED sending " + what + (m_session.Connected() ? ": " + m_error : ": the session is down"));
                return false;
            }
            m_sent.push_back(what);
            Step("sent " + what);
            return true;
        }

        // Reads the channel until the deadline; false when the channel or the session fails.
        bool Pump(Clock::time_point until)
        {
            while (Clock::now() < until)
                if (!PumpOnce()) return false;
            return true;
        }

        bool PumpOnce()
        {
            Bytes chunk;
            const bool read = m_channel.Read(20, chunk, m_error);
            m_channelBytes += chunk.size();
            if (!read || !m_session.Feed(chunk))
            {
                Step("FAILED on the channel: " + m_error);
                return false;
            }
            if (m_session.Sessions() > 1 && !m_sessionLost)
            {
                m_sessionLost = true;
                Step("the plug-in started a new session: the engine was restarted");
            }
            if (m_everConnected && !m_session.Connected())
            {
                Step("FAILED: the plug-in ended the session");
                return false;
            }
            m_everConnected = m_everConnected || m_session.Connected();
            m_responses.Put(m_session.TakeData());
            Response r;
            while (m_responses.Take(r)) OnResponse(r);
            return true;
        }

        // The plug-in offers its session again every 8 s until it is answered. A channel
        // opened in the first moments of the remote session can stay deaf (the session's
        // channel server did not know the channel yet): when no offer came for longer than
        // that, the channel is opened anew.
        bool WaitForSession()
        {
            const auto end = Clock::now() + std::chrono::seconds(40);
            auto reopenAt = Clock::now() + std::chrono::seconds(9);
            while (!m_session.Connected())
            {
                if (Clock::now() >= end)
                {
                    Step("FAILED: no session offer from the plug-in within 40 s (" + std::to_string(m_channelBytes) +
                         " bytes from the channel, " + std::to_string(m_session.Faults()) + " packets dropped)");
                    return false;
                }
                if (m_channelBytes == 0 && Clock::now() >= reopenAt)
                {
                    Step("nothing on the channel yet: opening it again");
                    m_channel.Close();
                    if (!m_channel.Open(m_opt.channel, m_opt.openTimeoutMs, m_error))
                    {
                        Step("FAILED opening the channel again: " + m_error);
                        return false;
                    }
                    reopenAt = Clock::now() + std::chrono::seconds(9);
                }
                if (!PumpOnce()) return false;
            }
            return true;
        }

        template <class Pred>
        bool WaitFor(Pred done, int timeoutMs, const std::string& what, bool required = true)
        {
            const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
            while (!done())
            {
                if (Clock::now() >= end)
                {
                    Step(std::string(required ? "FAILED: " : "") + "no " + what + " within " +
                         std::to_string(timeoutMs / 1000) + " s (" + std::to_string(m_channelBytes) +
                         " bytes from the channel, " + std::to_string(m_session.Faults()) + " packets dropped)");
                    return false;
                }
                if (!PumpOnce()) return false;
            }
            return true;
        }

        void OnResponse(const Response& r)
        {
            if (!r.crcOk || !r.parsed || r.request)
            {
                ++m_badPackets;
                return;
            }
            switch (r.cmd)
            {
            case rspClientInfo:
                m_clientInfo = true;
                if (!r.fields.empty()) m_clientInfoJson = r.fields[0].text;
                break;
            case rspDeviceLists:
                m_deviceLists = true;
                m_devices.clear();
                for (const Field& f : r.fields)
                    if (f.code == 11) m_devices.push_back(f.text);
                m_deviceList = ParseDeviceLists(r.fields);
                break;
            case rspClientEvent:
            {
                // Sender, event type (a smart enum: its value), then the vector of digits.
                static const char* const c_types[] = {"DtmfPlayCompleted", "DtmfOffsPlayCompleted", "DtmfDetected"};
                std::string e;
                for (const Field& f : r.fields)
                {
                    std::string item = f.text;
                    if (f.code == 14 && f.number >= 0 && f.number < 3) item = c_types[f.number];
                    else if (f.code == 15) continue;   // the count of the items that follow
                    else if (item.empty()) item = std::to_string(f.number);
                    e += (e.empty() ? "" : " ") + item;
                }
                m_events.push_back(e);
                Step("event: " + e);
                break;
            }
            case rspError:
                m_errors.push_back(r.fields.empty() ? std::string() : r.fields[0].text);
                Step("engine error: " + m_errors.back());
                break;
            default: break;
            }
        }

        Bytes ReadRing()
        {
            if (m_opt.ring.empty()) return {};
            std::ifstream f(m_opt.ring, std::ios::binary);
            Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (b.empty()) Step("no ring tone at " + m_opt.ring + ": SpkMp3Binary and TestAudioDev are left out");
            return b;
        }

        int Finish(const std::string& failedStep)
        {
            m_channel.Close();
            std::ostringstream j;
            auto list = [&](const std::vector<std::string>& v) {
                std::string s = "[";
                for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + JsonText(v[i]);
                return s + "]";
            };
            j << "{\n  \"ok\": " << (failedStep.empty() ? "true" : "false") << ",\n  \"failed_step\": "
              << JsonText(failedStep) << ",\n  \"codec\": " << JsonText(m_opt.codec)
              << ",\n  \"client_info\": " << (m_clientInfo ? "true" : "false")
              << ",\n  \"client_info_json\": " << JsonText(m_clientInfoJson)
              << ",\n  \"devices\": " << list(m_devices) << ",\n  \"stream_start_ns\": " << m_streamStartNs
              << ",\n  \"stream_stop_ns\": " << m_streamStopNs << ",\n  \"switch_ns\": " << m_switchNs
              << ",\n  \"switch\": " << JsonText(m_switchNote) << ",\n  \"dtmf_ns\": " << m_dtmfNs << ",\n  \"dtmf_sent\": " << JsonText(m_dtmf)
              << ",\n  \"dtmf_player\": " << JsonText(m_playerDigits) << ",\n  \"sent\": " << list(m_sent)
              << ",\n  \"events\": " << list(m_events) << ",\n  \"errors\": " << list(m_errors)
              << ",\n  \"sessions\": " << m_session.Sessions() << ",\n  \"session_faults\": " << m_session.Faults()
              << ",\n  \"bad_packets\": " << m_badPackets << "\n}\n";
            if (!m_opt.report.empty())
            {
                const std::string tmp = m_opt.report + ".part";
                std::ofstream(tmp) << j.str();
                std::rename(tmp.c_str(), m_opt.report.c_str());
            }
            Step(failedStep.empty() ? "done" : "stopped at: " + failedStep);
            return failedStep.empty() ? 0 : 1;
        }

        const Options m_opt;
        XrdpChannel m_channel;
        std::string m_error;
        SessionServer m_session;
        ResponseStream m_responses;
        const std::string m_dtmf = "123#";
        const std::string m_playerDigits = "789";
        bool m_everConnected = false;
        bool m_sessionLost = false;
        bool m_clientInfo = false;
        bool m_deviceLists = false;
        std::string m_clientInfoJson;
        std::vector<std::string> m_devices, m_sent, m_events, m_errors;
        std::int64_t m_streamStartNs = 0;
        std::int64_t m_dtmfNs = 0;
        std::int64_t m_streamStopNs = 0;
        std::int64_t m_switchNs = 0;
        std::string m_switchNote;
        std::vector<Device> m_deviceList;
        int m_badPackets = 0;
        std::size_t m_channelBytes = 0;
    };

    bool ParseArgs(int argc, char** argv, Options& o)
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string a = argv[i];
            auto value = [&](std::string& out) {
                if (i + 1 >= argc) return false;
                out = argv[++i];
                return true;
            };
            std::string v;
            if (a == "--client-info-only")
                o.clientInfoOnly = true;
            else if (a == "--headset")
                o.headset = true;
            else if (a == "--report" && value(o.report)) {}
            else if (a == "--ring" && value(o.ring)) {}
            else if (a == "--channel" && value(o.channel)) {}
            else if (a == "--codec" && value(o.codec)) {}
            else if (a == "--peer-port" && value(v)) o.peerPort = std::atoi(v.c_str());
            else if (a == "--seconds" && value(v)) o.seconds = std::atoi(v.c_str());
            else if (a == "--open-timeout" && value(v)) o.openTimeoutMs = std::atoi(v.c_str());
            else
                return false;
        }
        if (o.codec != "opus" && o.codec != "pcmu") return false;
        if (!o.clientInfoOnly && (o.peerPort <= 0 || o.peerPort > 65535)) return false;
        // The timeline's last record goes at 7 s.
        return o.seconds >= 8 && o.seconds <= 3600;
    }
}

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o))
    {
        std::fprintf(stderr,
                     "usage: DeskPhone --report FILE [--client-info-only] [--peer-port P] [--codec opus|pcmu]\n"
                     "                 [--seconds N (8-3600)] [--ring FILE.mp3] [--headset] [--channel NAME] [--open-timeout MS]\n");
        return 2;
    }
    return Call(o).Run();
}
