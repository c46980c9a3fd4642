#include "AppUtils/AppConfigTextForms.h"

#include <cmath>
#include <cstdio>

#include <QString>
#include <QTextCodec>

#include "ESS/Assert.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/OptionsMap.h"
#include "Utils/StringUtils.h"

namespace AppUtils
{
    namespace
    {
        // Values reach the options as the 8-bit text of "config.ini", whose code page this is.
        const char* const c_fileCodec = "Windows-1251";

        QTextCodec& FileCodec()
        {
            QTextCodec* pCodec = QTextCodec::codecForName(c_fileCodec);
            ESS_ASSERT(pCodec != nullptr);
            return *pCodec;
        }

        std::string Quoted(const std::string& s)
        {
            return "\"" + s + "\"";
        }
    }

    bool OptionFromText(const std::string& text, bool*)
    {
        return LexicalCast<bool>(text);
    }

    int OptionFromText(const std::string& text, int*)
    {
        return LexicalCast<int>(text);
    }

    unsigned int OptionFromText(const std::string& text, unsigned int*)
    {
        return LexicalCast<unsigned int>(text);
    }

    unsigned short OptionFromText(const std::string& text, unsigned short*)
    {
        return LexicalCast<unsigned short>(text);
    }

    double OptionFromText(const std::string& text, double*)
    {
        return LexicalCast<double>(text);
    }

    std::string OptionFromText(const std::string& text, std::string*)
    {
        return text;
    }

    std::wstring OptionFromText(const std::string& text, std::wstring*)
    {
        // Decoded with the file's code page, so that a folder name in Cyrillic stays the
        // same folder name (widening byte by byte would turn it into unrelated characters).
        QString s = FileCodec().toUnicode(text.data(), static_cast<int>(text.size()));
        return s.toStdWString();
    }

    OptionsMap OptionFromText(const std::string& text, OptionsMap*)
    {
        return Utils::ParseOptionsMapCont<OptionsMap>(text);
    }

    std::string OptionToText(bool value)
    {
        return value ? "1" : "0";
    }

    std::string OptionToText(int value)
    {
        return std::to_string(value);
    }

    std::string OptionToText(unsigned int value)
    {
        return std::to_string(value);
    }

    std::string OptionToText(unsigned short value)
    {
        return std::to_string(value);
    }

    std::string OptionToText(double value)
    {
        if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
        if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
        char buff[64];
        std::snprintf(buff, sizeof(buff), "%.*g", 17, value);
        return buff;
    }

    std::string OptionToText(const std::string& value)
    {
        return Quoted(value);
    }

    std::string OptionToText(const std::wstring& value)
    {
        return Quoted(Utils::UnicodeToCp1251(QString::fromStdWString(value)));
    }

    std::string OptionToText(const OptionsMap& value)
    {
        std::string res;
        for (const auto& [key, val] : value) res += key + " = " + val + "; ";
        return Quoted(res);
    }
}
