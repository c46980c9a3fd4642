#pragma once

// The processor of the record codec for the field walk. Over a
// CvSerializer it writes each field's code and value; over a CvDeserializer it reads the
// code, checks it against the description (TypeCheckup) and reads the value into the member.

#include <cstdint>
#include <string>
#include <type_traits>

#include "CvMeta/CvMetaDispatcher.h"
#include "CvMeta/MsgPackReader.h"
#include "CvMeta/MsgPackWriter.h"

namespace CvMeta
{
    // Raises "Another type expected: expected: " + expected + ", actual: " + actual.
    [[noreturn]] void ThrowTypeMismatch(std::int64_t expected, std::int64_t actual);

    struct TypeCheckup
    {
        static void Check(std::int64_t expected, std::int64_t actual)
        {
            if (expected != actual) ThrowTypeMismatch(expected, actual);
        }
    };

    // The smallest number of bytes a value of this field type takes on the wire; bounds the
    // vector sizes a reader accepts before it has read the elements.
    std::uint64_t MinEncodedSize(const FieldType& type);

    template <class S>
    class CvMetaSerializationProcessor
    {
    public:
        explicit CvMetaSerializationProcessor(S& s) : m_s(s) {}

        void RootBegin(ObjectBase*, const Info&) {}
        void End(const wchar_t*) {}
        void BaseBegin() {}

        template <class T>
        void FieldSimple(const DispatchedField&, T* p)
        {
            Value(p);
        }

        bool FieldComplex(const DispatchedField&, ObjectBase*) { return true; }

        void VectorBegin(const DispatchedVector& v)
        {
            ESS_ASSERT(v.m_vector);
            if constexpr (S::c_isReader)
                ReadVectorBegin(v);
            else
                m_s.VectorBegin(v.m_vector->Size());
        }

        template <class T>
        void VectorItemSimple(const DispatchedVector&, std::uint32_t, T* p)
        {
            Value(p);
        }

        void VectorItemComplexBegin(const DispatchedVector&, std::uint32_t) {}
        void VectorItemComplexEnd(const DispatchedVector&, std::uint32_t) {}
        void VectorEnd(const DispatchedVector&) {}

    private:
        template <class T>
        void Value(T* p)
        {
            if constexpr (S::c_isReader)
                Read(p);
            else
                m_s.Field(p);
        }

        // ---- reading

        // Codes 0 and 11 to 15 are read as uint8_t, codes 1 to 10 as int32_t.
        template <class T>
        static constexpr bool CodeAsByte()
        {
            constexpr int code = FieldTypeOf<T>::value;
            return code == FieldType::tBool || code >= FieldType::tWString;
        }

        template <class T>
        void ReadCode()
        {
            MsgPackDeserializer& in = m_s.S();
            if constexpr (CodeAsByte<T>())
            {
                std::uint8_t code = 0;
                in >> code;
                TypeCheckup::Check(FieldTypeOf<T>::value, code);
            }
            else
            {
                std::int32_t code = 0;
                in >> code;
                TypeCheckup::Check(FieldTypeOf<T>::value, code);
            }
        }

        template <class T>
        void Read(T* p)
        {
            ReadCode<T>();
            ReadValue(p);
        }

        void ReadValue(bool* p)
        {
            std::uint8_t v = 0;
            m_s.S() >> v;
            *p = (v != 0);
        }
        template <class T>
            requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
        void ReadValue(T* p)
        {
            m_s.S() >> *p;
        }
        void ReadValue(std::string* p) { m_s.S() >> *p; }
        void ReadValue(std::wstring* p);
        void ReadValue(Utils::ByteArray* p);
        void ReadValue(EnumValue* p)
        {
            std::int32_t v = 0;
            m_s.S() >> v;
            p->m_value = v;
        }
        void ReadValue(SmartEnum* p)
        {
            std::int32_t v = 0;
            m_s.S() >> v;
            p->FromInt(EnumValue(v), true);
        }

        void ReadVectorBegin(const DispatchedVector& v);

        S& m_s;
    };

    using SerializerT = CvSerializer<MsgPackSerializer>;
    using DeserializerT = CvDeserializer<MsgPackDeserializer>;

    template <>
    void CvMetaSerializationProcessor<DeserializerT>::ReadValue(std::wstring* p);
    template <>
    void CvMetaSerializationProcessor<DeserializerT>::ReadValue(Utils::ByteArray* p);
    template <>
    void CvMetaSerializationProcessor<DeserializerT>::ReadVectorBegin(const DispatchedVector& v);
}
