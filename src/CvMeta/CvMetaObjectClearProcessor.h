/*
 * Resets a record in place: the field walk passes a typed pointer for each field, and the overload
 * chosen by the storage type writes the empty value there. Nested records are entered rather than
 * replaced, and vectors are cut to zero elements. The processor holds no state of its own, so the
 * begin and end calls that matter to a text or codec processor are empty here.
 */
#pragma once

// The processor behind ObjectBase::Clear: every field to its empty value.

#include <type_traits>

#include "CvMeta/CvMetaDispatcher.h"

namespace CvMeta
{
    class CvMetaObjectClearProcessor
    {
    public:
        void RootBegin(ObjectBase*, const Info&) {}
        void End(const wchar_t*) {}
        void BaseBegin() {}

        template <class T>
            requires std::is_arithmetic_v<T>
        void FieldSimple(const DispatchedField&, T* p)
        {
            *p = T();  // false, 0, positive zero
        }
        void FieldSimple(const DispatchedField&, std::string* p) { p->clear(); }
        void FieldSimple(const DispatchedField&, std::wstring* p) { p->clear(); }
        void FieldSimple(const DispatchedField&, Utils::ByteArray* p)
        {
            // A shared block is copied first, so the other arrays keep their bytes.
            if (!p->IsNull()) p->Resize(0);
        }
        void FieldSimple(const DispatchedField&, EnumValue* p) { p->m_value = 0; }
        void FieldSimple(const DispatchedField&, SmartEnum* p) { p->FromInt(EnumValue(0), true); }

        // True sends the walk on into the nested record, whose fields then reach these same
        // overloads.
        bool FieldComplex(const DispatchedField&, ObjectBase*) { return true; }

        void VectorBegin(const DispatchedVector& v)
        {
            ESS_ASSERT(v.m_vector);
            v.m_vector->Resize(0);
        }
        template <class T>
        void VectorItemSimple(const DispatchedVector&, std::uint32_t, T*)
        {
        }
        void VectorItemComplexBegin(const DispatchedVector&, std::uint32_t) {}
        void VectorItemComplexEnd(const DispatchedVector&, std::uint32_t) {}
        void VectorEnd(const DispatchedVector&) {}
    };
}
