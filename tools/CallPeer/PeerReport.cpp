/*
 * Turns the finished call figures into indented JSON and puts it in a file. Write takes its text
 * from ToJson, and neither changes the report, so the session must have filled in the totals
 * beforehand.
 */
#include "CallPeer/PeerReport.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "CallPeer/PeerError.h"

namespace CallPeer
{
    std::string PeerReport::ToJson() const
    {
        // The ordered type keeps keys in the order they are inserted, so moving a line here moves
        // it in the file.
        nlohmann::ordered_json j;
        j["codec"] = m_codec;
        j["payload_type"] = m_pt;
        j["event_payload_type"] = m_eventPt;
        j["clock_rate"] = m_clockRate;
        j["port"] = m_port;
        j["remote"] = m_remote;
        j["packets_received"] = m_packetsReceived;
        j["audio_packets_received"] = m_audioPacketsReceived;
        j["event_packets_received"] = m_eventPacketsReceived;
        j["other_packets_received"] = m_otherPacketsReceived;
        j["foreign_packets"] = m_foreignPackets;
        j["rtcp_received"] = m_rtcpReceived;
        j["packets_sent"] = m_packetsSent;
        j["expected"] = m_expected;
        j["lost"] = m_lost;
        j["loss_percent"] = LossPercent();
        j["rfc2833_digits"] = m_rfc2833Digits;
        j["inband_digits"] = m_inbandDigits;
        j["start_ns"] = m_startNs;
        // A call that received nothing gives null here, so the key is present either way and 0 is
        // not mistaken for a time.
        j["first_packet_ns"] = m_firstPacketNs ? nlohmann::ordered_json(*m_firstPacketNs) : nlohmann::ordered_json();
        j["last_packet_ns"] = m_lastPacketNs ? nlohmann::ordered_json(*m_lastPacketNs) : nlohmann::ordered_json();
        j["end_ns"] = m_endNs;
        j["ended_by"] = m_endedBy;
        // Starting from an explicit array makes a call without gaps give [] and not null. Lengths
        // become milliseconds: 75000000 ns is written as 75.0.
        nlohmann::ordered_json gaps = nlohmann::ordered_json::array();
        for (const Gap& g : m_gaps) gaps.push_back({{"after_ns", g.m_afterNs}, {"ms", static_cast<double>(g.m_lengthNs) / 1e6}, {"silence", g.m_silence}});
        j["gaps"] = gaps;
        nlohmann::ordered_json overruns = nlohmann::ordered_json::array();
        for (const Overrun& o : m_overruns) overruns.push_back({{"due_ns", o.m_dueNs}, {"ms", static_cast<double>(o.m_lateNs) / 1e6}});
        j["timer_overruns"] = overruns;
        j["timer_overrun_floor_ms"] = static_cast<double>(c_overrunNs) / 1e6;
        j["timed_sends"] = m_timedSends;
        return j.dump(2) + "\n";
    }

    void PeerReport::Write(const std::string& path) const
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << ToJson();
        // Closing flushes the buffer, so the one test after it catches a failed open, a failed
        // write and a full disk alike.
        f.close();
        if (!f) ESS_THROW_MSG(PeerError, L"cannot write " + std::wstring(path.begin(), path.end()));
    }
}
