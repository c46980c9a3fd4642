/*
 * Turns the events of a field walk into log text, collected in one wide string stream. Simple
 * fields and items go through the WriteValue overload for their storage type, while records and
 * vectors are framed by paired begin and end calls. Those calls share the nesting level, so they
 * must arrive balanced for the indentation to hold.
 */
#pragma once

// The processor behind ObjectBase::ToString: an indented text of the fields.

#include <sstream>
#include <string>

#include "CvMeta/CvMetaDispatcher.h"

namespace CvMeta
{
    class CvMetaToStringProcessor
    {
    public:
        explicit CvMetaToStringProcessor(const std::wstring& indent = L"   ") : m_indent(indent) {}

        // A copy of what has been written so far. Nothing resets the stream, so a second walk with
        // the same processor would append to the first text.
        std::wstring Text() const { return m_stream.str(); }

        void RootBegin(ObjectBase* pObj, const Info& info);
        void End(const wchar_t* suffix);
        // The base part gets a block without a name line, and it takes an End call to close it.
        void BaseBegin() { OpenBlock(); }

        template <class T>
        void FieldSimple(const DispatchedField& f, T* p)
        {
            Indent();
            WriteName(f.m_field.m_name);
            m_stream << L": ";
            WriteValue(*p);
            EndLine();
        }

        bool FieldComplex(const DispatchedField& f, ObjectBase* nested);
        void VectorBegin(const DispatchedVector& v);

        template <class T>
        void VectorItemSimple(const DispatchedVector& v, std::uint32_t index, T* p)
        {
            Indent();
            WriteValue(*p);
            ESS_ASSERT(v.m_vector);
            // The index counts from 0, so the last item, at Size() - 1, gets no comma.
            if (index + 1 < v.m_vector->Size()) m_stream << L',';
            EndLine();
        }

        void VectorItemComplexBegin(const DispatchedVector&, std::uint32_t) { OpenBlock(); }
        void VectorItemComplexEnd(const DispatchedVector& v, std::uint32_t index);
        void VectorEnd(const DispatchedVector&);

        // The value texts of each storage type.
        static std::wstring NarrowText(const std::string& s);
        static std::wstring ByteArrayText(const Utils::ByteArray& a);

    private:
        void Indent();
        void OpenBlock();
        void EndLine() { m_stream << std::endl; }
        void WriteName(const std::string& name);

        void WriteValue(bool v) { m_stream << (v ? L"true" : L"false"); }
        void WriteValue(std::uint8_t v) { m_stream << static_cast<unsigned>(v); }
        void WriteValue(std::int16_t v) { m_stream << v; }
        void WriteValue(std::int32_t v) { m_stream << v; }
        void WriteValue(std::int64_t v) { m_stream << v; }
        void WriteValue(std::uint16_t v) { m_stream << v; }
        void WriteValue(std::uint32_t v) { m_stream << v; }
        void WriteValue(std::uint64_t v) { m_stream << v; }
        // Default stream formatting keeps six significant digits: 1234567 is written as
        // 1.23457e+06.
        void WriteValue(float v) { m_stream << static_cast<double>(v); }
        void WriteValue(double v) { m_stream << v; }
        // Quotes and line breaks inside the text are not escaped, so the output is for reading,
        // not for parsing back.
        void WriteValue(const std::string& v) { m_stream << L'"' << NarrowText(v) << L'"'; }
        void WriteValue(const std::wstring& v) { m_stream << L'"' << v << L'"'; }
        void WriteValue(const Utils::ByteArray& v) { m_stream << ByteArrayText(v); }
        void WriteValue(const EnumValue& v) { m_stream << v.m_value; }
        void WriteValue(const SmartEnum& v);

        std::wostringstream m_stream;
        // Number of open blocks and lists: OpenBlock and VectorBegin raise it, End and VectorEnd
        // lower it.
        int m_level = 0;
        std::wstring m_indent;
    };
}
