/*
 * Turns the lines of an INI text into sections of items, with typed look-up afterwards.
 * QtIniFile::Load decodes a file into lines, and a data source hands them one by one, encoded back
 * to 8-bit text, to IniFile::Parse. There StripComments cleans each line, and the rest becomes
 * either a new current section or an item of it. Block-comment depth is the only parsing state
 * that StripComments carries from line to line. Parse and look-up failures leave as exceptions
 * whose text goes through ToMessage.
 */
#include "Utils/IniFile.h"

#include <QString>
#include <QStringList>
#include <QTextCodec>

#include "Platform/TypeName.h"
#include "Utils/IStoragable.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    namespace
    {
        // Names, values and raw lines are Windows-1251 bytes (the code page of "config.ini" and
        // "brand.ini", the system code page where these files come from); the system code page
        // here is UTF-8, which would turn every Cyrillic letter of a message into U+FFFD.
        std::wstring ToMessage(const std::string& text)
        {
            static QTextCodec* pCodec = QTextCodec::codecForName("Windows-1251");
            ESS_ASSERT(pCodec != 0);
            return pCodec->toUnicode(text.data(), static_cast<int>(text.size())).toStdWString();
        }

        // An empty marker matches nowhere, which switches that kind of comment off; without the
        // test it would match at every position. `pos` must not exceed the length of `s`, or
        // compare() throws.
        bool StartsAt(const std::string& s, std::size_t pos, const std::string& marker)
        {
            return !marker.empty() && s.compare(pos, marker.size(), marker) == 0 && pos + marker.size() <= s.size();
        }

        // True when the marker's last character is the one just before `pos`. An end marker is
        // thus noticed one character late, while its own characters still count as comment and are
        // dropped.
        bool EndsBefore(const std::string& s, std::size_t pos, const std::string& marker)
        {
            return !marker.empty() && pos >= marker.size() && s.compare(pos - marker.size(), marker.size(), marker) == 0;
        }

        // Spelled out instead of using the C library's test, so the locale has no say and Cyrillic
        // bytes are refused.
        bool IsAsciiLetter(char c)
        {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }
    }

    // ---------------------------------------------------------------------------------------

    namespace IniFileUtils
    {
        void ThrowParseError(const std::string& text, int line, const std::string& data)
        {
            std::string message = text;
            // Line numbers are zero-based, as Parse counts them. A negative one means the caller
            // has no line to give, and `data` is then left out too.
            if (line >= 0) message += " at " + std::to_string(line) + "; data: " + data;
            ESS::RaiseException<IniFileParseError>(ESS_HERE, ToMessage(message), nullptr);
        }

        bool IsIdentificator(const std::string& name)
        {
            // The empty name passes, so the header "[]" is accepted.
            if (name.empty()) return true;
            if (!IsAsciiLetter(name[0])) return false;
            for (std::size_t i = 1; i < name.size(); ++i)
            {
                char c = name[i];
                bool ok = IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ' ';
                if (!ok) return false;
            }
            return true;
        }
    }

    // ---------------------------------------------------------------------------------------

    IniFileItem::IniFileItem(const std::string& text, int line, char quote) : m_line(line)
    {
        // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c". Without any
        // "=" the whole text is the name and the value stays empty.
        std::size_t eq = text.find('=');
        if (eq == std::string::npos)
        {
            m_name = text;
        }
        else
        {
            m_name = Trim(text.substr(0, eq));
            m_value = Trim(text.substr(eq + 1));
        }
        // Runs after the trimming, so blanks inside the quotes survive: x = " a " keeps both. The
        // length test leaves a lone quote character as it is, since it cannot be both the opening
        // and the closing one.
        if (m_value.size() > 1 && m_value.front() == quote && m_value.back() == quote)
            m_value = m_value.substr(1, m_value.size() - 2);
    }

    bool IniFileItem::AsBool(bool* failed) const
    {
        // Cleared first, so the caller need not initialise the flag and a false result can be told
        // from a failure.
        if (failed != nullptr) *failed = false;
        if (m_value == "0") return false;
        if (m_value == "1") return true;
        std::string up = StringUpCase(m_value);
        if (up == "FALSE" || up == "F") return false;
        if (up == "TRUE" || up == "T") return true;
        if (failed == nullptr) ThrowConvertException("bool");
        *failed = true;
        return false;
    }

    void IniFileItem::ThrowConvertException(const std::string& typeName) const
    {
        std::string message = "Can't convert item's " + m_name + " value " + m_value + " to " + typeName +
                              " in line " + std::to_string(m_line);
        ESS::RaiseException<ConvertException>(ESS_HERE, ToMessage(message), nullptr);
    }

    std::string IniFileItem::TypeNameOf(const std::type_info& type)
    {
        // The run-time name without its class keyword: "int", "unsigned int", "std::wstring".
        std::string name = Platform::RawTypeName(type);
        // Some compilers put the keyword in front of the type name. At most one is removed, and
        // only at the very start.
        for (const char* keyword : {"class ", "struct ", "enum "})
        {
            std::string k(keyword);
            if (name.compare(0, k.size(), k) == 0) return name.substr(k.size());
        }
        return name;
    }

    // ---------------------------------------------------------------------------------------

    void IniFileSection::AddItem(IniFileItem* pItem, bool check)
    {
        ESS_ASSERT(pItem != 0);
        // Owned from here on, so the item is freed when the duplicate check raises.
        std::unique_ptr<IniFileItem> item(pItem);
        if (check && FindItem(item->Name()) != nullptr)
            IniFileUtils::ThrowParseError("Duplicate item " + item->Name(), -1, std::string());
        m_items.Add(item.release());
    }

    const IniFileItem* IniFileSection::FindItem(const std::string& name) const
    {
        // A linear search with exact, case-sensitive comparison. Where duplicates were allowed,
        // the earliest item wins and later ones are reached only by index.
        for (unsigned int i = 0; i < m_items.Size(); ++i)
            if (m_items[i]->Name() == name) return m_items[i];
        return nullptr;
    }

    const IniFileItem& IniFileSection::GetItem(const std::string& name) const
    {
        const IniFileItem* p = FindItem(name);
        if (p == nullptr) ThrowItemNotFound(name);
        return *p;
    }

    void IniFileSection::ThrowItemNotFound(const std::string& name) const
    {
        ESS::RaiseException<ItemNotFound>(ESS_HERE, ToMessage("Item not found, name " + name), nullptr);
    }

    // ---------------------------------------------------------------------------------------

    IniFile::ParseOptions IniFile::ParseOptions::Config()
    {
        return ParseOptions();
    }

    IniFile::ParseOptions IniFile::ParseOptions::Brand()
    {
        // Only the section switch differs from Config(); duplicate sections and items stay errors
        // in both.
        ParseOptions o;
        o.sectionsAllowed = true;
        return o;
    }

    std::string IniFile::StripComments(const std::string& raw, int line, const ParseOptions& options, int& depth)
    {
        // The blank lets an end marker at the very end of the line be seen.
        const std::string s = Trim(raw) + " ";
        std::string res;
        bool quoted = false;
        for (std::size_t i = 0; i < s.size(); ++i)
        {
            // The quote flips the flag also inside a block comment.
            if (s[i] == options.quote) quoted = !quoted;
            if (!quoted)
            {
                if (StartsAt(s, i, options.blockCommentBegin)) ++depth;
                if (EndsBefore(s, i, options.blockCommentEnd))
                {
                    // An end marker with no open comment is an error; this also keeps `depth` from
                    // going negative.
                    if (depth == 0) IniFileUtils::ThrowParseError("Can't close global comment", line, raw);
                    --depth;
                }
                if (StartsAt(s, i, options.lineComment)) break;
            }
            if (depth == 0) res += s[i];
        }
        return Trim(res);
    }

    void IniFile::Parse(IIniFileDataSource& source, const ParseOptions& options)
    {
        // Incremented before use, so the first line is number 0. Blank and comment-only lines are
        // counted as well.
        int line = -1;
        int depth = 0;
        // Starts null on every call, so use a fresh object for each text: if "default" already
        // exists, items before the first header, or a text without content, raise the duplicate
        // error.
        IniFileSection* pCurrent = nullptr;
        while (!source.Eof())
        {
            const std::string raw = source.ReadNextLine();
            ++line;
            const std::string text = StripComments(raw, line, options, depth);
            if (text.empty()) continue;

            if (text[0] == '[')
            {
                if (!options.sectionsAllowed) IniFileUtils::ThrowParseError("Sections not allowed", line, raw);
                if (text.size() < 2 || text.back() != ']') IniFileUtils::ThrowParseError("Bad section syntax", line, raw);
                // The name is taken between the brackets untrimmed: "[ a]" fails the identifier
                // rule because it begins with a blank, and "[a ]" is a different section from
                // "[a]".
                pCurrent = AddSection(text.substr(1, text.size() - 2), !options.duplicateSectionsAllowed);
                continue;
            }

            // Items ahead of the first header land in "default". A later "[default]" header then
            // counts as a duplicate.
            if (pCurrent == nullptr) pCurrent = AddSection("default", true);
            pCurrent->AddItem(new IniFileItem(text, line, options.quote), !options.duplicateItemsAllowed);
        }
        // The file always has a section to look in.
        if (pCurrent == nullptr) AddSection("default", true);
    }

    void IniFile::Parse(const std::vector<std::string>& lines, const ParseOptions& options)
    {
        // The source keeps a reference to the converter and iterators into `lines`, so both must
        // outlive it.
        NoConvert conv;
        ContDataSrc<std::vector<std::string>, NoConvert> src(lines, conv);
        Parse(src, options);
    }

    IniFileSection* IniFile::AddSection(const std::string& name, bool check)
    {
        if (check && FindSection(name) != nullptr)
            IniFileUtils::ThrowParseError("Duplicate section, name " + name, -1, std::string());
        // The section joins the list only after its name has passed, so a refused name leaves the
        // list unchanged. The returned pointer stays owned by the list.
        auto section = std::make_unique<IniFileSection>(name);
        if (!IniFileUtils::IsIdentificator(name))
            IniFileUtils::ThrowParseError("Bad identificator " + name, -1, std::string());
        IniFileSection* p = section.release();
        m_sections.Add(p);
        return p;
    }

    IniFileSection* IniFile::FindSection(const std::string& name) const
    {
        for (unsigned int i = 0; i < m_sections.Size(); ++i)
            if (m_sections[i]->Name() == name) return m_sections[i];
        return nullptr;
    }

    IniFileSection& IniFile::GetSection(const std::string& name) const
    {
        IniFileSection* p = FindSection(name);
        if (p == nullptr) ThrowSectionNotFound(name);
        return *p;
    }

    void IniFile::ThrowSectionNotFound(const std::string& name) const
    {
        ESS::RaiseException<SectionNotFound>(ESS_HERE, ToMessage("Section not found, name " + name), nullptr);
    }

    // ---------------------------------------------------------------------------------------

    QtIniFile::ConvertFunctor::ConvertFunctor(const char* pEncoding)
    {
        ESS_ASSERT(pEncoding != 0);
        // Qt owns the codec, so the functor keeps a plain pointer and never deletes it.
        m_pCodec = QTextCodec::codecForName(pEncoding);
        ESS_ASSERT(m_pCodec != 0);
    }

    std::string QtIniFile::ConvertFunctor::operator()(const QString& line) const
    {
        ESS_ASSERT(m_pCodec != 0);
        QByteArray bytes = m_pCodec->fromUnicode(line);
        // Up to the first zero byte.
        return std::string(bytes.constData());
    }

    void QtIniFile::Parse(const QStringList& lines, const char* encoding, const ParseOptions& options)
    {
        ConvertFunctor conv(encoding);
        ContDataSrc<QStringList, ConvertFunctor> src(lines, conv);
        IniFile::Parse(src, options);
    }

    std::unique_ptr<QtIniFile> QtIniFile::Load(const QString& path, const ParseOptions& options,
                                               const char* encoding)
    {
        StringList lines;
        // The same codec decodes here and encodes again in Parse, which brings back the 8-bit text
        // of the file. A different one in either place would change the bytes of names and values.
        lines.LoadFromFile(path, encoding);
        auto file = std::make_unique<QtIniFile>();
        file->Parse(lines, encoding, options);
        return file;
    }
}
