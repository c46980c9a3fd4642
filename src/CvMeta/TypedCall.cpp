#include "CvMeta/TypedCall.h"

namespace CvMeta
{
    void TypedCallHaltBadCode(int code)
    {
        ESS_HALT("Can't dispatch type " + std::to_string(code));
    }
}
