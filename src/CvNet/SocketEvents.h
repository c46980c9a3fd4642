#pragma once

// The records the sockets deliver to their users, and the error-code mapping they share.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "CvNet/HostAddr.h"
#include "Utils/ByteArray.h"

namespace CvNet
{
    // Only its address is used: it tells the sockets of one user apart.
    class SocketIdBase
    {
    };

    struct SocketData
    {
        SocketData(const SocketIdBase* id, const HostAddr& peer, const Utils::ByteArray& data, bool truncated = false)
            : m_id(id), m_peer(peer), m_data(data), m_truncated(truncated)
        {
        }

        const SocketIdBase* m_id;
        HostAddr m_peer;
        Utils::ByteArray m_data;
        // A datagram longer than the receive buffer: m_data holds its first part only.
        bool m_truncated;
    };

    struct SocketError
    {
        SocketError(const SocketIdBase* id, const std::wstring& text, std::int32_t code)
            : m_id(id), m_text(text), m_code(code)
        {
        }

        const SocketIdBase* m_id;
        std::wstring m_text;
        std::int32_t m_code;
    };

    // The code that peers and logs know for an aborted operation.
    inline constexpr std::int32_t c_errOperationAborted = 995;

    // The code a SocketError carries for an asio error: the system's value, except that an
    // aborted operation reads as c_errOperationAborted.
    std::int32_t ErrorCodeValue(const boost::system::error_code& ec);
    boost::shared_ptr<SocketError> MakeSocketError(const SocketIdBase* id, const boost::system::error_code& ec);
}
