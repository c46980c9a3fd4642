#include "AppUtils/LogMsgTrimmer.h"

#include <cwchar>

#include "ESS/Assert.h"

namespace AppUtils
{
    namespace
    {
        // A cut at `pos` must not separate the halves of a surrogate pair.
        std::size_t AlignUTF16(const std::wstring& s, std::size_t pos)
        {
            const std::size_t sz = s.size();
            ESS_ASSERT(pos < sz);
            if (pos == 0) return 0;
            const wchar_t c = s[pos];
            if (c >= 0xDC00 && c <= 0xDFFF && pos + 1 < sz) return pos + 1;
            return pos;
        }
    }

    void TrimmLogMsg(const std::wstring& in, std::wstring& out, const TrimmLogMsgParam& param)
    {
        const std::size_t n = in.size();
        if (n <= std::size_t(param.m_head) + param.m_tail)
        {
            if (&out != &in) out = in;
            return;
        }

        const std::size_t a = AlignUTF16(in, param.m_head);
        const std::size_t b = (param.m_tail == 0) ? n : AlignUTF16(in, n - param.m_tail);

        wchar_t marker[128];
        int written = std::swprintf(marker, 128, L"\n<-Cut %zu symbols->\n", b - a);
        // A failed format counts as too long: the text stays whole.
        if (written < 0 || std::size_t(written) >= b - a)
        {
            if (&out != &in) out = in;
            return;
        }

        std::wstring res;
        res.reserve(a + std::size_t(written) + (n - b));
        res.append(in, 0, a);
        res.append(marker, std::size_t(written));
        res.append(in, b, n - b);
        out = std::move(res);
    }
}
