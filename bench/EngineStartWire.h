/*
 * Frames control messages and moves them over loopback sockets. A sender turns texts into a
 * payload with TextFields, sets the header before it with Packet and passes the bytes to WriteAll.
 * A receiver calls ReadPacket, which takes the command and payload length from the header and then
 * reads that many bytes; ParseTextFields turns such a payload back into texts. The one lasting
 * state is the descriptor that a Socket owns. Failures come back as -1, false or a short or empty
 * result, so callers have to check what they get.
 */
#pragma once

// The control connection's wire form as the engine start benchmark needs it, written by hand
// from the protocol tables (26-byte big-endian header, CRC-32 over its first 18 bytes; record
// fields as type code and msgpack value) so that the bare program shares none of our code,
// and plain blocking loopback sockets with bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <msgpack.hpp>

namespace EngineStartWire
{
    // Layout by offset: 0 request flag, 1 zero, 2 command, 6 and 10 zero words, 14 a word of one,
    // 18 payload size, 22 CRC.
    constexpr int c_headerSize = 26;
    constexpr std::int32_t c_cmdClientInfo = 1;        // engine to controller
    // Zero is a real command, so readers start their cmd variable at -1; starting at 0 would look
    // like this command before a packet had come.
    constexpr std::int32_t c_cmdStreamStartData = 0;   // controller to engine

    // Appends the highest byte first: 0x01020304 becomes 01 02 03 04.
    inline void PutBe32(std::string& s, std::uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
    }

    // Needs four bytes from pos on; ReadPacket checks the header's length first. The cast to an
    // unsigned byte stops a char such as 0xff from being sign-extended over the bytes already
    // gathered.
    inline std::uint32_t GetBe32(const std::string& s, std::size_t pos)
    {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[pos + i]);
        return v;
    }

    inline std::string Packet(bool request, std::int32_t cmd, const std::string& payload)
    {
        std::string s;
        s.push_back(static_cast<char>(request ? 1 : 0));
        s.push_back(0);
        PutBe32(s, static_cast<std::uint32_t>(cmd));
        PutBe32(s, 0);
        PutBe32(s, 0);
        PutBe32(s, 1);
        // Has to be taken here, while s holds exactly the 18 bytes it covers (two single bytes and
        // four words). The payload size and the payload are outside it.
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
        PutBe32(s, static_cast<std::uint32_t>(payload.size()));
        PutBe32(s, crc);
        return s + payload;
    }

    // Text fields: type code 10, then the raw bytes.
    inline std::string TextFields(const std::vector<std::string>& texts)
    {
        msgpack::sbuffer buf;
        msgpack::packer<msgpack::sbuffer> pk(buf);
        for (const std::string& t : texts)
        {
            pk.pack_uint8(10);
            // The old raw format has no 8-bit length form: up to 31 bytes the length sits in the
            // prefix byte, then 16 bits are used. "bench" thus takes 7 bytes with its type code:
            // 0a a5 and the five letters.
            pk.pack_v4raw(static_cast<std::uint32_t>(t.size()));
            if (!t.empty()) pk.pack_v4raw_body(t.data(), static_cast<std::uint32_t>(t.size()));
        }
        return std::string(buf.data(), buf.size());
    }

    // The texts of a payload of text fields; empty on anything else.
    inline std::vector<std::string> ParseTextFields(const std::string& payload)
    {
        std::vector<std::string> out;
        std::size_t off = 0;
        try
        {
            while (off < payload.size())
            {
                // Each unpack moves off past the object it read, so code and text are taken in
                // turn.
                const msgpack::object_handle code = msgpack::unpack(payload.data(), payload.size(), off);
                if (code.get().as<unsigned>() != 10) return {};
                const msgpack::object_handle text = msgpack::unpack(payload.data(), payload.size(), off);
                out.push_back(text.get().as<std::string>());
            }
        }
        catch (const std::exception&)
        {
            // A payload cut short or a value of the wrong type throws and ends here. Texts already
            // read are dropped, so a caller gets the full list or none; an empty payload gives an
            // empty list too.
            return {};
        }
        return out;
    }

    // A minimal audio description whose m= line carries the port at which its owner expects RTP.
    inline std::string Sdp(int port)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio " + std::to_string(port) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n";
    }

    // Port 0 is allowed and lets bind choose a free one.
    inline sockaddr_in Loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // One socket; every wait ends after timeoutMs.
    class Socket
    {
    public:
        // If socket() fails, m_fd is -1 and the later calls report failure; poll skips a negative
        // descriptor, so Wait then runs out its time and returns false.
        explicit Socket(int type) : m_fd(::socket(AF_INET, type, 0)) {}
        // Takes ownership of a descriptor that is already open, such as one from Accept. The
        // bool's value is not used; it tells this constructor from the one taking a socket type.
        explicit Socket(int fd, bool) : m_fd(fd) {}
        ~Socket()
        {
            if (m_fd >= 0) ::close(m_fd);
        }
        // A copy would close the same descriptor twice.
        Socket(const Socket&) = delete;
        Socket& operator=(const Socket&) = delete;

        int Fd() const { return m_fd; }

        // Binds to 127.0.0.1 on a free port (or the given one); returns the port.
        int Bind(int port = 0)
        {
            const int one = 1;
            ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a = Loopback(port);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
            // With port 0 the real number is known only after bind, so it is asked back from the
            // system.
            socklen_t len = sizeof(a);
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            return ntohs(a.sin_port);
        }
        // From here on the system queues connections, so a program started next may connect before
        // Accept is called.
        int Listen()
        {
            const int port = Bind();
            ::listen(m_fd, 4);
            return port;
        }
        bool Connect(int port)
        {
            sockaddr_in a = Loopback(port);
            if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
            // Small packets go out at once instead of being held back to be joined with later
            // ones, which would add to the measured times.
            const int one = 1;
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return true;
        }
        // Also true when the peer has closed, since a read then returns at once. A timeout of 0
        // just looks; after a failed ReadPacket this tells a closed connection from a quiet one.
        bool Wait(int timeoutMs) const
        {
            pollfd p{m_fd, POLLIN, 0};
            return ::poll(&p, 1, timeoutMs) > 0;
        }
        // The caller owns the returned descriptor and has to close it or hand it to a Socket; -1
        // means that nobody came in time or accept failed.
        int Accept(int timeoutMs)
        {
            if (!Wait(timeoutMs)) return -1;
            const int fd = ::accept(m_fd, nullptr, nullptr);
            if (fd >= 0)
            {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            }
            return fd;
        }
        bool WriteAll(const std::string& s)
        {
            std::size_t done = 0;
            while (done < s.size())
            {
                // send may take just part of the bytes, so the loop goes on from done. Without
                // MSG_NOSIGNAL a closed peer would raise SIGPIPE and could end the process instead
                // of giving false.
                const ssize_t r = ::send(m_fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
                if (r <= 0) return false;
                done += static_cast<std::size_t>(r);
            }
            return true;
        }
        // Exactly n bytes, or fewer when the stream ends or stalls past the deadline.
        std::string ReadExactly(std::size_t n, int timeoutMs)
        {
            // One deadline for all n bytes: after 300 of 1000 ms the next wait gets at most 700,
            // so a slow trickle of bytes cannot stretch the call.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            std::string s(n, '\0');
            std::size_t got = 0;
            while (got < n)
            {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
                if (left <= 0 || !Wait(static_cast<int>(left))) break;
                const ssize_t r = ::recv(m_fd, &s[got], n - got, 0);
                if (r <= 0) break;
                got += static_cast<std::size_t>(r);
            }
            s.resize(got);
            return s;
        }
        // One packet's command and payload; false on end, stall or a packet cut short.
        bool ReadPacket(std::int32_t& cmd, std::string& payload, int timeoutMs)
        {
            // Header and payload each get the full timeoutMs, so one call may take up to twice
            // that.
            const std::string h = ReadExactly(c_headerSize, timeoutMs);
            if (h.size() != static_cast<std::size_t>(c_headerSize)) return false;
            // Set before the payload is read, so cmd may have changed even when the result is
            // false.
            cmd = static_cast<std::int32_t>(GetBe32(h, 2));
            const std::uint32_t size = GetBe32(h, 18);
            // Lengths above 1 MiB are refused before a buffer of that size is allocated.
            if (size > (1u << 20)) return false;
            payload = ReadExactly(size, timeoutMs);
            // A size of 0 passes at once, without waiting, and leaves payload empty.
            return payload.size() == size;
        }

    private:
        int m_fd;
    };
}
