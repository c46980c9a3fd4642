#pragma once

// Shortens long log texts: the head and the tail stay, the middle becomes a marker that says
// how many code units were cut.

#include <cstdint>
#include <string>

namespace AppUtils
{
    struct TrimmLogMsgParam
    {
        std::uint32_t m_head = 0;
        // 0 keeps no end.
        std::uint32_t m_tail = 0;
    };

    // `out` may be the same object as `in`.
    void TrimmLogMsg(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& param);
}
