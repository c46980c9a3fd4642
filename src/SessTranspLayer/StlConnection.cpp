/*
 * Forwards the facade's calls to the StlConnectionImpl it owns, where Connect and Disconnect
 * become state machine events.
 */
#include "SessTranspLayer/StlConnection.h"

#include "SessTranspLayer/StlConnectionImpl.h"

namespace SessTranspLayer
{
    StlConnection::StlConnection(const StlProfile& profile, const CvLogV2::Log& parentLog, IStl2Owner& owner,
                                 IStlTransport& transport)
        : m_impl(new StlConnectionImpl(profile, parentLog, owner, transport))
    {
    }

    // Defaulted here and not in the header because unique_ptr needs the complete StlConnectionImpl
    // to delete it.
    StlConnection::~StlConnection() = default;

    void StlConnection::Connect() { m_impl->ConnectCmd(); }

    void StlConnection::Disconnect() { m_impl->DiscUserCmd(); }

    bool StlConnection::IsConnected() const
    {
        return m_impl->GetState() == StlConnectionImpl::St::stConnected;
    }

    void StlConnection::SendData(const Utils::ByteArray& data) { m_impl->SendData(data); }

    StlStatistic StlConnection::GetStatistic() const { return m_impl->GetStatistic(); }
}
