#pragma once

#include <string>
#include <vector>

#include "Platform/TextCodec.h"

class QString;

namespace Utils
{
    // The text encodings live with the OS layer, which reports in them already.
    using Platform::AppendUtf8;
    using Platform::AsciiToUnicode;
    using Platform::LocaleStringToUnicode;
    using Platform::UnicodeToLocaleString;
    using Platform::UnicodeToUtf8;
    using Platform::Utf8ToUnicode;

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
