/*
 * Writes a record as nested, indented lines in the order in which the field walk reports its
 * parts. Begin calls write an opening brace or bracket and raise the level, and the matching end
 * calls lower it before they write the closing one. A nested record with a text of its own takes
 * one line and opens no block.
 */
#include "CvMeta/CvMetaToStringProcessor.h"

#include "Utils/StringUtils.h"

namespace CvMeta
{
    void CvMetaToStringProcessor::Indent()
    {
        for (int i = 0; i < m_level; ++i) m_stream << m_indent;
    }

    // Indents before the brace even when the line has already begun: a nested field at level 1
    // gives its name, a colon and a space, then three more spaces (with the default indent) and
    // the brace.
    void CvMetaToStringProcessor::OpenBlock()
    {
        Indent();
        m_stream << L'{';
        EndLine();
        ++m_level;
    }

    void CvMetaToStringProcessor::WriteName(const std::string& name)
    {
        m_stream << Utils::AsciiToUnicode(name);
    }

    void CvMetaToStringProcessor::RootBegin(ObjectBase*, const Info& info)
    {
        Indent();
        m_stream << L"type = ";
        WriteName(info.m_name);
        m_stream << L": ";
        OpenBlock();
    }

    void CvMetaToStringProcessor::End(const wchar_t* suffix)
    {
        ESS_ASSERT(m_level > 0);
        // Lowered before Indent, so the closing brace stands one level left of the block's
        // contents.
        --m_level;
        Indent();
        m_stream << L'}' << suffix;
        EndLine();
    }

    bool CvMetaToStringProcessor::FieldComplex(const DispatchedField& f, ObjectBase* nested)
    {
        ESS_ASSERT(f.m_field.m_type.m_complexType);
        Indent();
        WriteName(f.m_field.m_name);
        m_stream << L": ";
        if (boost::optional<std::wstring> text = nested->ToStringOverride())
        {
            m_stream << *text;
            EndLine();
            // No block was opened, so the walk must not enter the record or call End for it;
            // either would upset m_level.
            return false;
        }
        OpenBlock();
        return true;
    }

    void CvMetaToStringProcessor::VectorBegin(const DispatchedVector& v)
    {
        ESS_ASSERT(v.m_vector);
        Indent();
        WriteName(v.m_field.m_name);
        m_stream << L'[' << v.m_vector->Size() << L"]: [";
        EndLine();
        // Raised by hand because a list opens with a bracket, not through OpenBlock; VectorEnd
        // takes this level back.
        ++m_level;
    }

    void CvMetaToStringProcessor::VectorItemComplexEnd(const DispatchedVector& v, std::uint32_t index)
    {
        ESS_ASSERT(v.m_vector);
        // With three items, indexes 0 and 1 get a comma and index 2 gets none.
        End(index + 1 < v.m_vector->Size() ? L"," : L"");
    }

    void CvMetaToStringProcessor::VectorEnd(const DispatchedVector&)
    {
        --m_level;
        Indent();
        m_stream << L']';
        EndLine();
    }

    void CvMetaToStringProcessor::WriteValue(const SmartEnum& v)
    {
        m_stream << Utils::AsciiToUnicode(v.ToString());
    }

    std::wstring CvMetaToStringProcessor::NarrowText(const std::string& s)
    {
        // Byte by byte with sign extension to a 16-bit unit, as on the system's original
        // platform: 0x80..0xFF become U+FF80..U+FFFF; no code page is applied.
        std::wstring out;
        out.reserve(s.size());
        for (char c : s)
        {
            // The signed char cast gives the same result whether plain char is signed or not. Byte
            // 0xE9 becomes 0xFFE9, and the uint16_t cast keeps it at 16 bits where wchar_t is
            // wider.
            const auto unit = static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
            out.push_back(static_cast<wchar_t>(unit));
        }
        return out;
    }

    std::wstring CvMetaToStringProcessor::ByteArrayText(const Utils::ByteArray& a)
    {
        static const wchar_t c_hex[] = L"0123456789abcdef";
        const unsigned size = a.Size();
        std::wstring out = L"[" + std::to_wstring(size) + L"] \"";
        const unsigned shown = size < 20 ? size : 20;
        const std::uint8_t* p = shown ? a.Data() : nullptr;
        for (unsigned i = 0; i < shown; ++i)
        {
            out += c_hex[p[i] >> 4];
            out += c_hex[p[i] & 0x0f];
            out += L' ';
        }
        // Bytes 01 and AB give [2] "01 ab " with the trailing space; 21 bytes give the first 20
        // and then the dots.
        if (size > 20) out += L"...";
        out += L'"';
        return out;
    }
}
