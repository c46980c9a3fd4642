/*
 * Answers whether a process owns the far end of a connection by joining two text views of the
 * kernel on the socket inode. The tables are searched for the row that has the connection's ends
 * swapped, and the inode found there is then looked for among the process's descriptor links. No
 * state is kept between calls: each one reads the files under procRoot afresh, and what cannot be
 * read counts as not found.
 */
#include "VdiCommon/Platform/TcpPeerOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Platform
{
    namespace
    {
        using boost::asio::ip::address;
        using boost::asio::ip::tcp;

        // Eight hex digits are just what 32 bits hold, so the narrowing cast loses nothing. The
        // end check refuses a word with other characters behind the digits.
        bool ParseHex32(const std::string& s, std::uint32_t& out)
        {
            if (s.size() != 8) return false;
            char* end = nullptr;
            out = static_cast<std::uint32_t>(std::strtoul(s.c_str(), &end, 16));
            return end == s.c_str() + s.size();
        }

        // "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each
        // 32-bit word of the address as a number read in host order.
        bool ParseEndpoint(const std::string& text, tcp::endpoint& ep)
        {
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos) return false;
            const std::string host = text.substr(0, colon);
            char* end = nullptr;
            const std::string portText = text.substr(colon + 1);
            const unsigned long port = std::strtoul(portText.c_str(), &end, 16);
            // An empty port text needs its own test: strtoul then stops where it began, which is
            // also the end of the text, and would pass as port 0.
            if (portText.empty() || end != portText.c_str() + portText.size() || port > 0xFFFF) return false;

            if (host.size() == 8)
            {
                std::uint32_t raw = 0;
                if (!ParseHex32(host, raw)) return false;
                ep = tcp::endpoint(boost::asio::ip::address_v4(ntohl(raw)), static_cast<unsigned short>(port));
                return true;
            }
            if (host.size() == 32)
            {
                boost::asio::ip::address_v6::bytes_type bytes{};
                for (int w = 0; w < 4; ++w)
                {
                    std::uint32_t raw = 0;
                    if (!ParseHex32(host.substr(w * 8, 8), raw)) return false;
                    const std::uint32_t be = ntohl(raw);
                    // Highest byte first: the shift is 24 for b = 0 and 0 for b = 3, so word w
                    // fills bytes 4w to 4w + 3 in network order.
                    for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = static_cast<unsigned char>(be >> (24 - 8 * b));
                }
                boost::asio::ip::address_v6 a6(bytes);
                // A dual-stack socket talking to an IPv4 address shows it mapped.
                if (a6.is_v4_mapped())
                    ep = tcp::endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a6),
                                       static_cast<unsigned short>(port));
                else
                    ep = tcp::endpoint(a6, static_cast<unsigned short>(port));
                return true;
            }
            return false;
        }

        // A file that cannot be opened yields no lines and so ends as none, like a table without
        // the connection.
        boost::optional<std::uint64_t> FindIn(const std::string& file, const tcp::endpoint& peer,
                                              const tcp::endpoint& local)
        {
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);   // the column titles
            while (std::getline(in, line))
            {
                std::istringstream fields(line);
                std::string sl, loc, rem, st, queues, timer, retr, uid, timeout, inode;
                // The inode is the tenth field; those between are read only to get to it. A
                // shorter row is skipped.
                if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
                tcp::endpoint l, r;
                if (!ParseEndpoint(loc, l) || !ParseEndpoint(rem, r)) continue;
                // With both ends on this host the table has a row for each. The far end's row has
                // our peer as its local address; comparing the other way round would find our own
                // socket.
                if (l != peer || r != local) continue;
                char* end = nullptr;
                const unsigned long long n = std::strtoull(inode.c_str(), &end, 10);
                // Inode 0: a connection no process holds any more (closed, in its time-wait).
                if (end != inode.c_str() + inode.size() || n == 0) continue;
                return static_cast<std::uint64_t>(n);
            }
            return boost::none;
        }
    }

    boost::optional<std::uint64_t> FindTcpSocketInode(const tcp::endpoint& peer, const tcp::endpoint& local,
                                                      const std::string& procRoot)
    {
        // The far end may be an IPv6 socket that talks to an IPv4 address, so a miss in the first
        // table does not settle the matter.
        if (auto inode = FindIn(procRoot + "/net/tcp", peer, local)) return inode;
        return FindIn(procRoot + "/net/tcp6", peer, local);
    }

    bool ProcessHoldsSocket(std::int64_t pid, std::uint64_t inode, const std::string& procRoot)
    {
        // ProcExecResult has process id 0 after a failed start; such an id holds nothing.
        if (pid <= 0) return false;
        const std::string dir = procRoot + "/" + std::to_string(pid) + "/fd";
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return false;
        const std::string wanted = "socket:[" + std::to_string(inode) + "]";
        bool found = false;
        while (dirent* e = ::readdir(d))
        {
            if (e->d_name[0] == '.') continue;
            std::array<char, 64> target{};
            const std::string link = dir + "/" + e->d_name;
            // readlink adds no terminator, so the text is built from the length n. The wanted text
            // has at most 29 characters (8, up to 20 digits, 1), so a longer target cut at 63
            // cannot equal it.
            const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
            if (n <= 0) continue;
            if (wanted == std::string(target.data(), static_cast<std::size_t>(n)))
            {
                found = true;
                break;
            }
        }
        ::closedir(d);
        return found;
    }

    bool TcpPeerOwnedBy(std::int64_t pid, const tcp::endpoint& peer, const tcp::endpoint& local,
                        const std::string& procRoot)
    {
        const boost::optional<std::uint64_t> inode = FindTcpSocketInode(peer, local, procRoot);
        // The inode is dereferenced only when one was found; without it no descriptor is looked
        // at.
        return inode && ProcessHoldsSocket(pid, *inode, procRoot);
    }
}
