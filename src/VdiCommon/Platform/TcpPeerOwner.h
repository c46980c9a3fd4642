#pragma once

// Which process holds the far end of a loopback TCP connection. Linux layer: the kernel's
// socket table (/proc/net/tcp and tcp6) names the socket inode of the connection's far end,
// and /proc/<pid>/fd shows whether a process holds that inode.

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

namespace Platform
{
    // The inode of the socket whose local end is `peer` and whose remote end is `local`:
    // seen from our accepted connection, the peer's own socket. None when the table has no
    // such connection (the peer has gone, or it is not on this host).
    boost::optional<std::uint64_t> FindTcpSocketInode(const boost::asio::ip::tcp::endpoint& peer,
                                                      const boost::asio::ip::tcp::endpoint& local,
                                                      const std::string& procRoot = "/proc");

    // Whether process pid has the socket inode among its open files.
    bool ProcessHoldsSocket(std::int64_t pid, std::uint64_t inode, const std::string& procRoot = "/proc");

    // Both together: the far end of our connection (peer -> local) belongs to process pid.
    bool TcpPeerOwnedBy(std::int64_t pid, const boost::asio::ip::tcp::endpoint& peer,
                        const boost::asio::ip::tcp::endpoint& local, const std::string& procRoot = "/proc");
}
