#pragma once

// Tables of typed calls keyed by field-type code: the entry for code k casts a
// value's address to the storage type of k and calls the processor's typed operation.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "CvMeta/CvMetaInfo.h"
#include "ESS/Assert.h"

namespace CvMeta
{
    // What a processor learns about one field.
    struct DispatchedField
    {
        ObjectBase* m_owner;
        const Info::Field& m_field;
    };

    // One vector field being walked.
    struct DispatchedVector
    {
        ObjectBase* m_owner;
        const Info::Field& m_field;
        boost::shared_ptr<IArray> m_vector;
    };

    // The storage type of each simple code (14: the smart enum's base).
    template <int K> struct StorageOf;
    template <> struct StorageOf<FieldType::tBool> { using type = bool; };
    template <> struct StorageOf<FieldType::tUInt8> { using type = std::uint8_t; };
    template <> struct StorageOf<FieldType::tInt16> { using type = std::int16_t; };
    template <> struct StorageOf<FieldType::tInt32> { using type = std::int32_t; };
    template <> struct StorageOf<FieldType::tInt64> { using type = std::int64_t; };
    template <> struct StorageOf<FieldType::tUInt16> { using type = std::uint16_t; };
    template <> struct StorageOf<FieldType::tUInt32> { using type = std::uint32_t; };
    template <> struct StorageOf<FieldType::tUInt64> { using type = std::uint64_t; };
    template <> struct StorageOf<FieldType::tFloat> { using type = float; };
    template <> struct StorageOf<FieldType::tDouble> { using type = double; };
    template <> struct StorageOf<FieldType::tString> { using type = std::string; };
    template <> struct StorageOf<FieldType::tWString> { using type = std::wstring; };
    template <> struct StorageOf<FieldType::tByteArray> { using type = Utils::ByteArray; };
    template <> struct StorageOf<FieldType::tEnum> { using type = EnumValue; };
    template <> struct StorageOf<FieldType::tSmartEnum> { using type = SmartEnum; };

    template <class P>
    struct CallForField
    {
        P& m_proc;
        const DispatchedField& m_field;
    };

    template <class P>
    struct CallForArrItem
    {
        P& m_proc;
        const DispatchedVector& m_vector;
        std::uint32_t m_index;
    };

    [[noreturn]] void TypedCallHaltBadCode(int code);

    template <class Ctx>
    class TypedCall
    {
    public:
        static constexpr unsigned c_count = 15;
        using Fn = void (*)(void* addr, const Ctx& ctx);

        constexpr explicit TypedCall(const std::array<Fn, c_count>& table) : m_table(table) {}

        void Dispatch(int code, void* addr, const Ctx& ctx) const
        {
            if (code < 0 || static_cast<unsigned>(code) >= c_count) TypedCallHaltBadCode(code);
            const Fn fn = m_table[static_cast<unsigned>(code)];
            ESS_ASSERT(fn != nullptr);
            fn(addr, ctx);
        }

    private:
        std::array<Fn, c_count> m_table;
    };

    // The two tables of one processor type: field values and vector elements.
    template <class P>
    class TypedCallContext
    {
        template <int K>
        static void FieldEntry(void* addr, const CallForField<P>& c)
        {
            c.m_proc.FieldSimple(c.m_field, static_cast<typename StorageOf<K>::type*>(addr));
        }

        template <int K>
        static void ArrEntry(void* addr, const CallForArrItem<P>& c)
        {
            c.m_proc.VectorItemSimple(c.m_vector, c.m_index, static_cast<typename StorageOf<K>::type*>(addr));
        }

        template <std::size_t... K>
        static constexpr TypedCall<CallForField<P>> MakeField(std::index_sequence<K...>)
        {
            return TypedCall<CallForField<P>>({&FieldEntry<static_cast<int>(K)>...});
        }

        template <std::size_t... K>
        static constexpr TypedCall<CallForArrItem<P>> MakeArr(std::index_sequence<K...>)
        {
            return TypedCall<CallForArrItem<P>>({&ArrEntry<static_cast<int>(K)>...});
        }

    public:
        // The tables are constant, so making a context costs nothing per walk.
        static constexpr TypedCall<CallForField<P>> c_field = MakeField(std::make_index_sequence<15>());
        static constexpr TypedCall<CallForArrItem<P>> c_arr = MakeArr(std::make_index_sequence<15>());

        const TypedCall<CallForField<P>>& TypedCallField() const { return c_field; }
        const TypedCall<CallForArrItem<P>>& TypedCallArr() const { return c_arr; }
    };
}
