#pragma once

// Text encodings: the system's code page (UTF-8 here) and UTF-8 to and from wide text.
// The bottom layer reports in these already, so they live here; Utils' string helpers
// name the same functions.

#include <string>

namespace Platform
{
    // Narrow text of the system's code page (UTF-8 on this platform) to wide text and back.
    std::wstring LocaleStringToUnicode(const std::string& s);
    std::string UnicodeToLocaleString(const std::wstring& s);

    std::wstring Utf8ToUnicode(const std::string& s);
    std::string UnicodeToUtf8(const std::wstring& s);
    // The one UTF-8 encoder: wide text (UTF-32 wchar_t) appended to out; surrogates and values
    // past U+10FFFF become U+FFFD; with crlf every "\n" becomes "\r\n". Log outputs call it
    // per record, so it does not go through Qt.
    void AppendUtf8(std::string& out, const std::wstring& text, bool crlf = false);

    // Each char becomes the wide character of the same (unsigned) value.
    std::wstring AsciiToUnicode(const std::string& s);
}
