/*
 * Turns asio error codes into the SocketError records users receive: the message as Unicode text,
 * and the code with an abort mapped to one fixed number.
 */
#include "CvNet/SocketEvents.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>

#include "Utils/StringUtils.h"

namespace CvNet
{
    std::int32_t ErrorCodeValue(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted) return c_errOperationAborted;
        return ec.value();
    }

    boost::shared_ptr<SocketError> MakeSocketError(const SocketIdBase* id, const boost::system::error_code& ec)
    {
        return boost::make_shared<SocketError>(id, Utils::LocaleStringToUnicode(ec.message()), ErrorCodeValue(ec));
    }
}
