#pragma once

// Asynchronous name resolution on the net thread. Every call asks the system's resolver;
// nothing is cached.

#include <string>

#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/function.hpp>

#include "CvNet/AliveCallback.h"
#include "CvNet/HostAddr.h"
#include "CvNet/NetThread.h"

namespace CvNet
{
    template <class Protocol>
    class InternalDnsResolver
    {
    public:
        using Resolver = typename Protocol::resolver;
        using Results = typename Resolver::results_type;
        using Handler = boost::function<void(boost::system::error_code, Results)>;

        // On the net thread.
        explicit InternalDnsResolver(boost::asio::io_context& io) : m_resolver(io) {}

        ~InternalDnsResolver() { m_context.Assert(); }

        InternalDnsResolver(const InternalDnsResolver&) = delete;
        InternalDnsResolver& operator=(const InternalDnsResolver&) = delete;

        // The scheme is the service when there is one, else the port as decimal text. The
        // handler runs on the net thread, unless this resolver is gone by then.
        void Resolve(const HostAddr& host, const Handler& handler)
        {
            m_context.Assert();
            const std::string service = host.Scheme().empty() ? std::to_string(host.Port()) : host.Scheme();
            m_resolver.async_resolve(host.Host(), service, typename Resolver::flags(), m_alive.MakeCallback(handler));
        }

    private:
        Utils::ThreadContextChecker m_context;
        Utils::AliveCallback<> m_alive;
        Resolver m_resolver;
    };
}
