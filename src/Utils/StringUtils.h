#pragma once

#include <string>
#include <vector>

class QString;

namespace Utils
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

    // The "Windows-1251" bytes of a text; characters it cannot hold become "?".
    std::string UnicodeToCp1251(const QString& s);

    std::string ThreadIdToString(unsigned int id);

    bool StringUpCase(const std::string& in, std::string& out);
    std::string StringUpCase(const std::string& in, bool* allAscii = nullptr);
    std::wstring ToLower(const std::wstring& s);
    std::wstring ToUpper(const std::wstring& s);

    std::string Trim(const std::string& s);
    std::string PadLeft(const std::string& s, int width, char fill);
    std::string PadRight(const std::string& s, int width, char fill);
    bool StartsWithNoCase(const std::string& s, const std::string& prefix);
    unsigned int Split(std::vector<std::string>& out, const std::string& text, const std::string& delim);

    QString SizeToString(long long size, int base, int precision, const QString& pattern);
}
