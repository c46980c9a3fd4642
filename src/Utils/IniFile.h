#pragma once

// The INI reader of "config.ini" and "brand.ini": an ordered list of sections, each an ordered
// list of items (name and value, 8-bit text of the file's code page). One parser, steered by
// ParseOptions: comment markers (block comments nest), a quote character, and whether
// sections, duplicate sections and duplicate items are allowed.

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/optional.hpp>

#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "Utils/IBasicInterface.h"
#include "Utils/LexicalCastV2.h"
#include "Utils/ManagedList.h"

class QString;
class QStringList;
class QTextCodec;

namespace Utils
{
    // Syntax and duplicate errors of the INI reader.
    class IniFileParseError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    namespace IniFileUtils
    {
        // Raises IniFileParseError: text + " at " + line + "; data: " + data when line >= 0,
        // the text alone otherwise.
        [[noreturn]] void ThrowParseError(const std::string& text, int line, const std::string& data);

        // Section names: empty, or an ASCII letter followed by ASCII letters, digits, "_", "-"
        // and blanks.
        bool IsIdentificator(const std::string& name);
    }

    class IniFileItem
    {
    public:
        class ConvertException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // Splits a comment-free line at its first "=" into trimmed name and value; a value
        // of two or more characters enclosed in `quote` loses both quotes.
        IniFileItem(const std::string& text, int line, char quote);

        const std::string& Name() const { return m_name; }
        const std::string& Value() const { return m_value; }
        int Line() const { return m_line; }

        // "0", "1", and TRUE, T, FALSE, F in any letter case. Anything else sets *failed and
        // gives false, or raises ConvertException for "bool" when `failed` is null.
        bool AsBool(bool* failed = nullptr) const;

        // The value through LexicalCastImpl; a failure raises ConvertException naming the
        // target type. bool goes through AsBool.
        template <class T>
        T As() const;

        // The value converted, or `def` when the conversion fails.
        template <class T>
        T As(const T& def) const;

        // "Can't convert item's NAME value VALUE to TYPE in line N".
        [[noreturn]] void ThrowConvertException(const std::string& typeName) const;

    private:
        static std::string TypeNameOf(const std::type_info& type);

        std::string m_name;
        std::string m_value;
        int m_line;
    };

    class IniFileSection
    {
    public:
        class ItemNotFound : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        explicit IniFileSection(const std::string& name) : m_name(name), m_items(true, false) {}
        IniFileSection(const IniFileSection&) = delete;
        IniFileSection& operator=(const IniFileSection&) = delete;

        const std::string& Name() const { return m_name; }
        const ManagedList<IniFileItem>& Items() const { return m_items; }
        unsigned int Count() const { return m_items.Size(); }
        const IniFileItem& operator[](unsigned int index) const { return *m_items[index]; }

        // Takes ownership at once (also when it raises "Duplicate item " + name).
        void AddItem(IniFileItem* pItem, bool check);
        // The first item of exactly that name, or null.
        const IniFileItem* FindItem(const std::string& name) const;
        // FindItem, raising ItemNotFound when there is none.
        const IniFileItem& GetItem(const std::string& name) const;
        [[noreturn]] void ThrowItemNotFound(const std::string& name) const;

    private:
        std::string m_name;
        ManagedList<IniFileItem> m_items;
    };

    class IIniFileDataSource : public IBasicInterface
    {
    public:
        virtual bool Eof() const = 0;
        virtual std::string ReadNextLine() = 0;
    };

    class IniFile
    {
    public:
        class SectionNotFound : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        struct ParseOptions
        {
            std::string lineComment = "//";
            std::string blockCommentBegin = "/*";
            std::string blockCommentEnd = "*/";
            char quote = '"';
            bool sectionsAllowed = false;
            bool duplicateSectionsAllowed = false;
            bool duplicateItemsAllowed = false;

            // The options of "config.ini": sections forbidden, every item in "default".
            static ParseOptions Config();
            // The options of "brand.ini": sections allowed.
            static ParseOptions Brand();
        };

        // The data source over a container of lines, each turned into 8-bit text by `Conv`.
        template <class Cont, class Conv>
        class ContDataSrc : public IIniFileDataSource
        {
        public:
            ContDataSrc(const Cont& cont, Conv& conv) : m_conv(conv), m_pos(cont.begin()), m_end(cont.end()) {}
            bool Eof() const override { return m_pos == m_end; }
            std::string ReadNextLine() override
            {
                ESS_ASSERT(!Eof());
                return m_conv(*m_pos++);
            }

        private:
            Conv& m_conv;
            typename Cont::const_iterator m_pos;
            typename Cont::const_iterator m_end;
        };

        // The converter of lines that already are 8-bit text.
        struct NoConvert
        {
            std::string operator()(const std::string& line) const { return line; }
        };

        IniFile() : m_sections(true, false) {}
        virtual ~IniFile() = default;
        IniFile(const IniFile&) = delete;
        IniFile& operator=(const IniFile&) = delete;

        // Reads every line of the source into sections and items. Stops at the first error
        // (IniFileParseError); what was added before stays.
        void Parse(IIniFileDataSource& source, const ParseOptions& options);
        // Parse over lines that are 8-bit text already.
        void Parse(const std::vector<std::string>& lines, const ParseOptions& options);

        // With `check`, a section of that name already there raises "Duplicate section, name ";
        // a name against the identifier rule raises "Bad identificator ".
        IniFileSection* AddSection(const std::string& name, bool check);
        // The first section of exactly that name, or null.
        IniFileSection* FindSection(const std::string& name) const;
        // FindSection, raising SectionNotFound when there is none.
        IniFileSection& GetSection(const std::string& name) const;
        [[noreturn]] void ThrowSectionNotFound(const std::string& name) const;

        const ManagedList<IniFileSection>& Sections() const { return m_sections; }
        unsigned int SectionCount() const { return m_sections.Size(); }
        IniFileSection& operator[](unsigned int index) const { return *m_sections[index]; }

        // The text of one raw line without comments; `depth` is the block-comment depth, kept
        // from line to line. Raises "Can't close global comment" (with line and raw data).
        static std::string StripComments(const std::string& raw, int line, const ParseOptions& options,
                                         int& depth);

    private:
        ManagedList<IniFileSection> m_sections;
    };

    // An IniFile whose lines come from a QStringList, encoded with a named codec.
    class QtIniFile : public IniFile
    {
    public:
        class ConvertFunctor
        {
        public:
            explicit ConvertFunctor(const char* pEncoding);
            // The line in the codec's bytes, up to the first zero byte.
            std::string operator()(const QString& line) const;

        private:
            QTextCodec* m_pCodec;
        };

        QtIniFile() = default;

        using IniFile::Parse;
        // Parses the lines, each encoded with the codec `encoding` (e.g. "Windows-1251").
        void Parse(const QStringList& lines, const char* encoding, const ParseOptions& options);

        // Reads the file through Utils::StringList with the codec (IStoragable::IoError when
        // it is missing or unreadable) and parses its lines.
        static std::unique_ptr<QtIniFile> Load(const QString& path, const ParseOptions& options,
                                               const char* encoding = "Windows-1251");
    };

    // ---------------------------------------------------------------------------------------

    template <class T>
    T IniFileItem::As() const
    {
        if constexpr (std::is_same_v<T, bool>)
        {
            return AsBool(nullptr);
        }
        else if constexpr (std::is_same_v<T, std::string>)
        {
            return m_value;
        }
        else
        {
            try
            {
                return LexicalCastImpl<T>(m_value);
            }
            catch (const BadLexicalCast&)
            {
                ThrowConvertException(TypeNameOf(typeid(T)));
            }
        }
    }

    template <class T>
    T IniFileItem::As(const T& def) const
    {
        if constexpr (std::is_same_v<T, bool>)
        {
            bool failed = false;
            bool res = AsBool(&failed);
            return failed ? def : res;
        }
        else
        {
            return LexicalCast<T>(m_value, boost::optional<T>(def));
        }
    }
}
