#include "PjShared/PjstrPool.h"

#include <pj/string.h>

#include "ESS/Assert.h"

namespace PjShared
{
    pj_str_t PjstrPool::Make(const std::string& s)
    {
        ESS_ASSERT(!s.empty());
        m_strings.push_back(new std::string(s));
        // pj_str semantics: the length runs to the first NUL.
        return pj_str(m_strings.back().data());
    }
}
