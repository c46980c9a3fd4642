/*
 * Runs the session over raw channel bytes. Feed lets m_stream cut packets and m_state judge each
 * one, sends the reply if there is one, and gathers accepted data until TakeData. Replies and data
 * both leave through Send, where m_state makes the outgoing packet.
 */
#include "SessionServer.h"

#include <algorithm>

namespace DeskPhone
{
    using namespace DesktopWire;

    bool SessionServer::Feed(const Bytes& chunk)
    {
        m_stream.Put(chunk);
        SessionPacket p;
        while (m_stream.Take(p))
        {
            const SessionState::Outcome r = m_state.Accept(p);
            if (r.accepted && p.cmd == cmdData) m_received.insert(m_received.end(), p.data.begin(), p.data.end());
            if (r.reply && !Send(*r.reply, {})) return false;
        }
        return true;
    }

    Bytes SessionServer::TakeData()
    {
        Bytes out;
        // The swap empties m_received, so each byte is handed out once.
        out.swap(m_received);
        return out;
    }

    bool SessionServer::SendData(const Bytes& data, std::size_t maxData)
    {
        if (!m_state.Connected()) return false;
        for (std::size_t off = 0; off < data.size(); off += maxData)
        {
            // 4000 bytes at 1500 go out as 1500, 1500 and 1000.
            const std::size_t n = std::min(maxData, data.size() - off);
            if (!Send(cmdData, Bytes(data.begin() + off, data.begin() + off + n))) return false;
        }
        return true;
    }

    bool SessionServer::Send(std::uint16_t cmd, Bytes data)
    {
        return m_sender(SerializePacket(m_state.Outgoing(cmd, std::move(data))));
    }
}
