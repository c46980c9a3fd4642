// libFuzzer target of the INI reader: the input's lines are parsed with the options of
// "config.ini" and of "brand.ini", both as 8-bit lines and decoded through Windows-1251 as
// QtIniFile does. Parse errors are the reader's expected answers; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QTextCodec>

#include "Utils/IniFile.h"

namespace
{
    using Options = Utils::IniFile::ParseOptions;

    // Each failed conversion is a raise with a stack trace, so only the first items of a
    // file are converted.
    void Check(const Utils::IniFile& file)
    {
        int conversions = 4;
        // Every parse that succeeds leaves at least one section, and the lookups work.
        if (file.SectionCount() == 0) __builtin_trap();
        for (unsigned int s = 0; s < file.SectionCount(); ++s)
        {
            const Utils::IniFileSection& section = file[s];
            if (file.FindSection(section.Name()) == nullptr) __builtin_trap();
            for (unsigned int i = 0; i < section.Count(); ++i)
            {
                const Utils::IniFileItem& item = section[i];
                if (section.FindItem(item.Name()) == nullptr) __builtin_trap();
                bool failed = false;
                item.AsBool(&failed);
                if (conversions-- > 0)
                {
                    (void)item.As<int>(0);
                    (void)item.As<double>(0.0);
                }
            }
        }
    }

    template <class ParseFn>
    void Run(ParseFn parse)
    {
        Utils::QtIniFile file;
        try
        {
            parse(file);
            Check(file);
        }
        catch (const Utils::IniFileParseError&)
        {
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Split at LF only, so CR and every other byte reach the parser.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size())
    {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }

    Options brandDup = Options::Brand();
    brandDup.duplicateItemsAllowed = true;
    brandDup.duplicateSectionsAllowed = true;
    for (const Options& o : {Options::Config(), Options::Brand(), brandDup})
        Run([&](Utils::QtIniFile& f) { f.Parse(lines, o); });

    // The QtIniFile road: the bytes decoded as Windows-1251, then encoded again per line.
    static QTextCodec* pCodec = QTextCodec::codecForName("Windows-1251");
    QStringList qlines = pCodec->toUnicode(text.data(), static_cast<int>(text.size())).split('\n');
    Run([&](Utils::QtIniFile& f) { f.Parse(qlines, "Windows-1251", Options::Brand()); });
    return 0;
}
