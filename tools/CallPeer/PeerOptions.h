#pragma once

// The peer's command line:
//   CallPeer --port P --codec opus|pcmu [--pt N] [--event-pt N] --far-end F.wav
//            --record sent.wav --report peer.json [--seconds N]

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CallPeer
{
    struct PeerOptions
    {
        std::uint16_t m_port = 0;
        std::string m_codec;
        std::optional<unsigned> m_pt;   // the codec's own when not given
        unsigned m_eventPt = 101;
        std::string m_farEnd;
        std::string m_record;
        std::string m_report;
        double m_seconds = 30.0;

        // Throws PeerError naming the option at fault.
        static PeerOptions Parse(const std::vector<std::string>& args);
        static const char* Usage();
    };
}
