#pragma once

// Text forms of option values: how a value is read from "config.ini" and how it is shown.
// Numbers and truth values go through LexicalCast (whole text, no blanks skipped); texts are
// taken as they are; a map is "key = value; ..." through the options-map parser.

#include <map>
#include <string>

namespace AppUtils
{
    using OptionsMap = std::map<std::string, std::string>;

    // Raise BadLexicalCast (numbers, bool) or ESS::Exception (map) on a text that does not
    // convert; the target is then left untouched by the callers.
    bool OptionFromText(const std::string& text, bool*);
    int OptionFromText(const std::string& text, int*);
    unsigned int OptionFromText(const std::string& text, unsigned int*);
    unsigned short OptionFromText(const std::string& text, unsigned short*);
    double OptionFromText(const std::string& text, double*);
    std::string OptionFromText(const std::string& text, std::string*);
    std::wstring OptionFromText(const std::string& text, std::wstring*);
    OptionsMap OptionFromText(const std::string& text, OptionsMap*);

    std::string OptionToText(bool value);
    std::string OptionToText(int value);
    std::string OptionToText(unsigned int value);
    std::string OptionToText(unsigned short value);
    std::string OptionToText(double value);
    std::string OptionToText(const std::string& value);
    std::string OptionToText(const std::wstring& value);
    std::string OptionToText(const OptionsMap& value);

    // The conversion of one value type, as the registry binds it.
    template <class T>
    T OptionFromTextT(const std::string& text)
    {
        return OptionFromText(text, static_cast<T*>(nullptr));
    }
}
