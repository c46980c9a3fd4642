#include "Utils/Result.h"

namespace Utils
{
    ResultException::ResultException(const std::wstring& message, const ESS::CppLocation& location,
                                     ResultBase::ErrorPtr error, std::unique_ptr<ESS::IExtraInfo> extra)
        : ESS::Exception(message, location, std::move(extra)), m_error(std::move(error))
    {
    }
}
