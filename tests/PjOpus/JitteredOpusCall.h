#pragma once

// A far end that sends a 1 kHz tone in Opus packets of chosen frame durations, each packet
// late by a seeded random delay (in order), into a pjmedia stream whose port frames are
// pulled every 20 ms. Time is simulated: packets and pulls are interleaved by their
// scheduled times, so the result does not depend on the machine's speed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpusTonePackets.h"
#include "Support/PjRxStream.h"
#include "Support/RtpPacket.h"

namespace PjOpusTest
{
    struct CallResult
    {
        std::vector<short> heard;     // mono, at the stream's rate
        unsigned rate = 0;
        unsigned windows = 0;         // 10 ms windows measured
        unsigned gapped = 0;          // of them, more than 12 dB under the tone
        unsigned longestSilence = 0;  // the longest run of them that are all zero
        unsigned silenceOnsets = 0;   // how often such a run starts
    };

    // The call: the segments one after another, each packet late by 0..maxJitterUs (seeded),
    // in order; the stream's port pulled every 20 ms from 7 ms into the call. The windows
    // from `skipMs` of playback to 300 ms before its end are measured.
    inline CallResult JitteredCall(TestSupport::RxStream& rx, const pj_sockaddr& peer, unsigned pt,
                                   const std::vector<Segment>& segments, unsigned maxJitterUs, unsigned seed,
                                   unsigned rate, unsigned channels, unsigned skipMs = 1000,
                                   std::uint32_t firstTs = 0x7FFF0000u)
    {
        struct Arrival
        {
            std::uint64_t atUs;
            std::vector<unsigned char> rtp;
        };
        std::vector<Arrival> arrivals;
        TonePackets tone;
        std::mt19937 gen(seed);
        std::uniform_int_distribution<unsigned> jitter(0, maxJitterUs);
        std::uint64_t sendUs = 0;
        std::uint64_t lastUs = 0;
        std::uint32_t ts = firstTs;
        std::uint32_t ssrc = 0x0FF5;
        unsigned seq = 4000;
        for (const Segment& s : segments)
        {
            const unsigned packetUs = s.frameUs * s.frames;
            ts += static_cast<std::uint32_t>(s.tsJump);
            seq += static_cast<unsigned>(s.seqJump);
            if (s.newSender)
            {
                ssrc += 0x1111;
                seq += 20000;
            }
            for (unsigned at = 0; at < s.ms * 1000; at += packetUs)
            {
                const std::uint64_t arrive = std::max(lastUs, sendUs + jitter(gen));
                const std::vector<unsigned char> payload = tone.Next(s);
                EXPECT_FALSE(payload.empty()) << "no packet of " << s.frames << " frames of " << s.frameUs << " us";
                if (!s.lost)
                {
                    arrivals.push_back({arrive, TestSupport::RtpPacket(pt, seq & 0xFFFF, ts, ssrc, payload)});
                    lastUs = arrive;
                }
                ++seq;
                sendUs += packetUs;
                ts += packetUs * 48 / 1000;
            }
        }

        CallResult r;
        r.rate = rate;
        std::vector<short> pcm;
        std::size_t next = 0;
        for (std::uint64_t pullUs = 7000; pullUs < sendUs; pullUs += 20000)
        {
            for (; next < arrivals.size() && arrivals[next].atUs <= pullUs; ++next)
                rx.Rtp(arrivals[next].rtp.data(), arrivals[next].rtp.size(), peer);
            const pjmedia_frame f = rx.Pull(pcm);
            EXPECT_EQ(rx.LastPull(), PJ_SUCCESS);
            if (f.type != PJMEDIA_FRAME_TYPE_AUDIO) std::fill(pcm.begin(), pcm.end(), 0);
            for (std::size_t i = 0; i < pcm.size(); i += channels) r.heard.push_back(pcm[i]);
        }

        // The tone's power, 12 dB down.
        const double floor = TonePackets::c_amplitude * TonePackets::c_amplitude / 2 / std::pow(10.0, 1.2);
        const std::size_t win = rate / 100;
        const std::size_t end = r.heard.size() > rate * 3 / 10 ? r.heard.size() - rate * 3 / 10 : 0;
        unsigned silentRun = 0;
        for (std::size_t at = static_cast<std::size_t>(rate) * skipMs / 1000; at + win <= end; at += win)
        {
            double power = 0;
            for (std::size_t k = at; k < at + win; ++k) power += static_cast<double>(r.heard[k]) * r.heard[k];
            ++r.windows;
            if (power / static_cast<double>(win) < floor) ++r.gapped;
            if (power == 0)
            {
                if (silentRun++ == 0) ++r.silenceOnsets;
                r.longestSilence = std::max(r.longestSilence, silentRun);
            }
            else
            {
                silentRun = 0;
            }
        }
        return r;
    }
}
