// Stands in for the media engine where the plug-in expects it, for the bridge tests. It
// checks nothing itself: it records its arguments for the test and does what the test's
// folder ($STANDIN_DIR) asks.
//
//   Sonorel <vdi mode> <host pid> <host:port>
//
// It writes launch-<pid>.txt (its three arguments, one a line) to the folder, then connects
// to the address and echoes every byte back. With a file "hold" in the folder it waits for a
// file "go" before connecting; with "second" it then opens another connection and records in
// second-<pid>.txt whether the plug-in closed it ("refused") or not ("open"). The control
// stream is read as packets (26-byte header, payload size in bytes 18..21, big-endian); a
// packet whose first four bytes are "EXIT" makes it close and end at once. Every wait is
// bounded, and an alarm ends it after a minute whatever happens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace
{
    std::string g_dir;

    bool Exists(const std::string& name) { return std::ifstream(g_dir + "/" + name).good(); }

    void Write(const std::string& name, const std::string& text)
    {
        const std::string tmp = g_dir + "/." + name;
        {
            std::ofstream f(tmp);
            f << text;
        }
        // Renamed into place: the test never reads half a file.
        std::rename(tmp.c_str(), (g_dir + "/" + name).c_str());
    }

    int Connect(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        {
            ::close(fd);
            return -1;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }

    // True when the peer ends the connection within 5 s.
    bool ClosedByPeer(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        char c;
        return ::recv(fd, &c, 1, 0) <= 0;
    }

    bool SendAll(int fd, const char* p, std::size_t n)
    {
        while (n > 0)
        {
            const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // Follows packet boundaries in the received stream.
    struct PacketWatch
    {
        std::string header;
        std::uint64_t payloadLeft = 0;

        // True when a packet beginning "EXIT" starts in these bytes.
        bool Put(const char* p, std::size_t n)
        {
            for (std::size_t i = 0; i < n; ++i)
            {
                if (payloadLeft > 0)
                {
                    --payloadLeft;
                    continue;
                }
                header.push_back(p[i]);
                if (header.size() == 4 && header == "EXIT") return true;
                if (header.size() == 26)
                {
                    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
                    payloadLeft = (std::uint64_t(h[18]) << 24) | (h[19] << 16) | (h[20] << 8) | h[21];
                    header.clear();
                }
            }
            return false;
        }
    };
}

int main(int argc, char* argv[])
{
    ::alarm(60);
    const char* dir = std::getenv("STANDIN_DIR");
    if (argc != 4 || dir == nullptr) return 2;
    g_dir = dir;

    const std::string address = argv[3];
    const std::size_t colon = address.rfind(':');
    const int port = colon == std::string::npos ? -1 : std::atoi(address.c_str() + colon + 1);
    const std::string pid = std::to_string(::getpid());
    Write("launch-" + pid + ".txt", std::string(argv[1]) + "\n" + argv[2] + "\n" + argv[3] + "\n");
    if (port <= 0) return 3;

    if (Exists("hold"))
        for (int i = 0; i < 1000 && !Exists("go"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const int fd = Connect(port);
    if (fd < 0) return 4;

    if (Exists("second"))
    {
        const int second = Connect(port);
        Write("second-" + pid + ".txt", second >= 0 && ClosedByPeer(second) ? "refused" : "open");
        if (second >= 0) ::close(second);
    }

    PacketWatch watch;
    char buf[4096];
    for (;;)
    {
        const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        if (watch.Put(buf, static_cast<std::size_t>(r))) break;
        if (!SendAll(fd, buf, static_cast<std::size_t>(r))) break;
    }
    ::close(fd);
    return 0;
}
