#include "Platform/OsTryCatch.h"

#include <cxxabi.h>

#include "Platform/TypeName.h"

namespace Platform
{
    bool OsTryCatch(Utils::IExecutor& work, OsTryCatchType type, Utils::ExceptionInfo& info)
    {
        (void)type;
        try
        {
            work.run();
            return true;
        }
        catch (const std::exception& e)
        {
            info = Utils::ExceptionInfo(e);
        }
        catch (...)
        {
            const std::type_info* t = abi::__cxa_current_exception_type();
            info = Utils::ExceptionInfo();
            if (t != nullptr) info.typeName = RawTypeName(*t);
        }
        return false;
    }
}
