#include "Platform/TextCodec.h"

#include <cstdint>

#include <QString>
#include <QTextCodec>

#include "Platform/Failure.h"

namespace Platform
{
    namespace
    {
        // The system code page is UTF-8 here, whatever locale the process was started with.
        QTextCodec* LocaleCodec()
        {
            static QTextCodec* pC = QTextCodec::codecForName("UTF-8");
            return pC;
        }

        // Qt takes a leading U+FEFF for a byte order mark and drops it when it reads UTF-8 or
        // UCS-4. In our strings it is text like any other: a round trip must keep it, and a
        // wide text of nothing but U+FEFF must not encode to nothing.
        const QChar c_bom(0xFEFF);
        const char c_utf8Bom[] = "\xEF\xBB\xBF";

        template <class Decode>
        QString FromUtf8Bytes(const std::string& s, Decode decode)
        {
            QString res;
            std::size_t pos = 0;
            while (s.compare(pos, 3, c_utf8Bom) == 0)
            {
                res += c_bom;
                pos += 3;
            }
            return res + decode(s.data() + pos, static_cast<int>(s.size() - pos));
        }

        QString FromWide(const std::wstring& s)
        {
            std::size_t n = 0;
            while (n < s.size() && s[n] == static_cast<wchar_t>(c_bom.unicode())) ++n;
            return QString(static_cast<int>(n), c_bom) + QString::fromStdWString(s.substr(n));
        }
    }

    std::wstring LocaleStringToUnicode(const std::string& s)
    {
        QTextCodec* pC = LocaleCodec();
        PLATFORM_ASSERT(pC != 0);
        return FromUtf8Bytes(s, [pC](const char* p, int n) { return pC->toUnicode(p, n); }).toStdWString();
    }

    std::string UnicodeToLocaleString(const std::wstring& s)
    {
        if (s.empty()) return {};
        QTextCodec* pC = LocaleCodec();
        PLATFORM_ASSERT(pC != 0);
        QByteArray bytes = pC->fromUnicode(FromWide(s));
        std::string res(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        PLATFORM_ASSERT(res.size() != 0);
        return res;
    }

    std::wstring Utf8ToUnicode(const std::string& s)
    {
        return FromUtf8Bytes(s, [](const char* p, int n) { return QString::fromUtf8(p, n); }).toStdWString();
    }

    std::string UnicodeToUtf8(const std::wstring& s)
    {
        std::string res;
        AppendUtf8(res, s);
        return res;
    }

    void AppendUtf8(std::string& out, const std::wstring& text, bool crlf)
    {
        // Sized for the worst case once, filled through a pointer, cut to the length.
        const std::size_t old = out.size();
        out.resize(old + text.size() * 4);
        char* p = out.data() + old;
        for (wchar_t wc : text)
        {
            std::uint32_t c = static_cast<std::uint32_t>(wc);
            if (c < 0x80)
            {
                if (crlf && c == '\n') *p++ = '\r';
                *p++ = static_cast<char>(c);
                continue;
            }
            if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
            if (c < 0x800)
            {
                *p++ = static_cast<char>(0xC0 | (c >> 6));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
            else if (c < 0x10000)
            {
                *p++ = static_cast<char>(0xE0 | (c >> 12));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
            else
            {
                *p++ = static_cast<char>(0xF0 | (c >> 18));
                *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        out.resize(static_cast<std::size_t>(p - out.data()));
    }

    std::wstring AsciiToUnicode(const std::string& s)
    {
        std::wstring res;
        res.reserve(s.size());
        for (char c : s) res += static_cast<wchar_t>(static_cast<unsigned char>(c));
        return res;
    }

}
