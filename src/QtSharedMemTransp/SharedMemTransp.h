#pragma once

// A byte-stream transport between two processes of one machine through one named
// shared-memory segment: a small header and one ring per direction, polled on a timer, with
// a heartbeat per side so that each notices when the other has stopped. The server creates
// the segment (a stale one of a crashed server of ours is replaced) and publishes its header
// with the magic last; the client attaches only to a segment of its own user and waits for
// that magic, up to its disconnection time, before it connects. Nothing is framed: bytes
// come out in order, cut wherever the ring and the polling cut them.
//
// A transport lives on the message thread that creates it; its timer, its events and its
// operations all run there.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/variant.hpp>

#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace QtSharedMemTransp
{
    enum class State
    {
        Initial = 0,
        Connected = 1,
        Disconnected = 2,
        Error = 3,
    };

    // "Initial", "Connected", "Disconnected", "Error".
    const char* StateName(State state);

    struct StateInfo
    {
        State m_state = State::Initial;
        std::wstring m_reason;
    };

    namespace Event
    {
        struct None
        {
        };

        // The state changed; the receiver reads it with GetState.
        struct StateChanged
        {
        };

        // Every byte given to SendData is in the ring.
        struct SendBuffEmpty
        {
        };

        struct Data
        {
            Utils::ByteArray m_data;
        };

        using Variant = boost::variant<None, StateChanged, SendBuffEmpty, Data>;
    }

    using EventFn = boost::function<void(const Event::Variant&)>;

    struct ClientProfile
    {
        ClientProfile(const std::wstring& name, const EventFn& eventFn) : m_name(name), m_eventFn(eventFn) {}

        std::wstring m_name;            // the segment's key; must not be empty
        EventFn m_eventFn;              // receives every event
        int m_tickMs = 50;              // polling period
        int m_discTimeoutMs = 16000;    // how long the peer's heartbeat may stand still
        double m_sendQueueFactor = 8.0; // queue limit, in multiples of the write ring's size
    };

    struct ServerProfile : ClientProfile
    {
        ServerProfile(const std::wstring& name, const EventFn& eventFn) : ClientProfile(name, eventFn) {}

        std::uint32_t m_srvToCliSize = 16384;
        std::uint32_t m_cliToSrvSize = 16384;
    };

    class ITransp : public Utils::IBasicInterface
    {
    public:
        virtual StateInfo GetState() const = 0;
        // Queues bytes for the peer; sending in any state but Connected ends the transport.
        virtual void SendData(const Utils::ByteArray& data) = 0;
    };

    // Both create the transport on the calling message thread and return it also when the
    // segment could not be made or attached: it is then already in the state Error.
    std::unique_ptr<ITransp> CreateServer(const ServerProfile& profile);
    std::unique_ptr<ITransp> CreateClient(const ClientProfile& profile);

    // The segment's layout, for whoever must look into it.
    namespace Layout
    {
        constexpr std::uint32_t c_magic = 0x5600A307;
        constexpr std::uint32_t c_offsMagic = 0;
        constexpr std::uint32_t c_offsSrvToCliSize = 4;
        constexpr std::uint32_t c_offsCliToSrvSize = 8;
        constexpr std::uint32_t c_offsServerBeat = 12;
        constexpr std::uint32_t c_offsClientBeat = 16;
        constexpr std::uint32_t c_offsConnection = 20;
        // Ring 1 (server to client): its write and read offsets, then its data.
        constexpr std::uint32_t c_offsRing1 = 24;
        // Ring 2 (client to server) follows ring 1's data: at 32 + S1.
        constexpr std::uint32_t c_ringHeaderSize = 8;
        // The segment holds S1 + S2 + this.
        constexpr std::uint32_t c_overhead = 40;

        constexpr std::uint32_t c_connNone = 0;
        constexpr std::uint32_t c_connAttached = 1;
        constexpr std::uint32_t c_connLeft = 2;

        constexpr std::uint32_t Ring2Offset(std::uint32_t s1) { return c_offsRing1 + c_ringHeaderSize + s1; }
    }
}
