/*
 * Turns the command-line words into a checked PeerOptions. Parse first pairs names with values in
 * a map, then looks for the required names, and only then converts and range-checks, so nothing is
 * converted from an incomplete command line. Whether the named files can be opened is not tested
 * here.
 */
#include "CallPeer/PeerOptions.h"

#include <map>

#include "CallPeer/PeerError.h"

namespace CallPeer
{
    namespace
    {
        std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

        long Number(const std::string& name, const std::string& text, long min, long max)
        {
            std::size_t used = 0;
            long v = 0;
            try
            {
                v = std::stol(text, &used);
            }
            catch (const std::exception&)
            {
                used = 0;
            }
            // Comparing used with the length rejects trailing text: "12x" stops at 2 of 3
            // characters. Empty text needs its own test, because there both are 0.
            if (used != text.size() || text.empty() || v < min || v > max)
                ESS_THROW_MSG(PeerError, L"bad value '" + Wide(text) + L"' for " + Wide(name) + L" (" +
                                             std::to_wstring(min) + L".." + std::to_wstring(max) + L")");
            return v;
        }
    }

    const char* PeerOptions::Usage()
    {
        return "usage: CallPeer --port P --codec opus|pcmu [--pt N] [--event-pt N] --far-end F.wav "
               "--record sent.wav --report peer.json [--seconds N]";
    }

    PeerOptions PeerOptions::Parse(const std::vector<std::string>& args)
    {
        std::map<std::string, std::string> given;
        for (std::size_t i = 0; i < args.size(); ++i)
        {
            const std::string& name = args[i];
            static const char* const c_known[] = {"--port", "--codec", "--pt", "--event-pt", "--far-end",
                                                   "--record", "--report", "--seconds"};
            bool known = false;
            for (const char* k : c_known) known = known || name == k;
            if (!known) ESS_THROW_MSG(PeerError, L"unknown option '" + Wide(name) + L"'");
            if (i + 1 >= args.size()) ESS_THROW_MSG(PeerError, L"option " + Wide(name) + L" needs a value");
            // The increment steps over the value, so a value may itself start with dashes. A
            // repeated option keeps its last value.
            given[name] = args[++i];
        }
        for (const char* required : {"--port", "--codec", "--far-end", "--record", "--report"})
            if (!given.count(required)) ESS_THROW_MSG(PeerError, L"missing option " + Wide(required));

        PeerOptions o;
        // The session binds the next port up for RTCP, so 65534 is the highest that leaves room
        // for it.
        o.m_port = static_cast<std::uint16_t>(Number("--port", given["--port"], 1, 65534));
        o.m_codec = given["--codec"];
        if (o.m_codec != "opus" && o.m_codec != "pcmu")
            ESS_THROW_MSG(PeerError, L"bad value '" + Wide(o.m_codec) + L"' for --codec (opus or pcmu)");
        if (given.count("--pt")) o.m_pt = static_cast<unsigned>(Number("--pt", given["--pt"], 0, 127));
        if (given.count("--event-pt"))
            o.m_eventPt = static_cast<unsigned>(Number("--event-pt", given["--event-pt"], 0, 127));
        o.m_farEnd = given["--far-end"];
        o.m_record = given["--record"];
        o.m_report = given["--report"];
        if (given.count("--seconds")) o.m_seconds = static_cast<double>(Number("--seconds", given["--seconds"], 1, 3600));
        // Without --pt the codec's own type is not known yet; the PeerSession constructor compares
        // that one. An explicit --pt 101 fails here unless --event-pt moves the events off their
        // default.
        if (o.m_pt && *o.m_pt == o.m_eventPt)
            ESS_THROW_MSG(PeerError, L"--pt and --event-pt must differ");
        return o;
    }
}
