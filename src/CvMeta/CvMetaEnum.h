#pragma once

// Smart enums: enumerations that know the names and values of their entries.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ESS/Assert.h"
#include "ESS/Exceptions.h"

namespace CvMeta
{
    // One plain enumeration value: the argument of FromInt and the storage of field code 13.
    struct EnumValue
    {
        std::int32_t m_value = 0;

        EnumValue() = default;
        explicit EnumValue(std::int32_t value) : m_value(value) {}
    };

    class SmartEnum
    {
    public:
        // The entry table of one concrete enum; one constant static instance per enum.
        struct RawEnumInfo
        {
            const char* const* names = nullptr;
            const std::int32_t* values = nullptr;
            std::uint32_t count = 0;

            bool IsValidIndex(std::uint32_t i) const { return i < count; }
        };

        class ConvertionException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        virtual void SetValueIndex(std::uint32_t val) = 0;
        virtual std::uint32_t GetValueIndex() const { return m_index; }
        virtual ~SmartEnum() = default;
        virtual const RawEnumInfo& RawInfo() const = 0;

        bool FromInt(const EnumValue& v, bool raise);
        bool FromString(const std::string& text, bool raise);
        bool FromString(const std::wstring& text, bool raise);
        std::string ToString() const;
        std::int32_t CastToInt() const;

    protected:
        SmartEnum() = default;
        SmartEnum(const SmartEnum&) = default;
        SmartEnum& operator=(const SmartEnum&) = default;

        std::uint32_t m_index = 0;
    };

    namespace Detail
    {
        // Owns the entry table of an enum made by CVMETA_SMART_ENUM: the names are cut from
        // the stringised enumerator list, the values are the enumerators themselves.
        class EnumTable
        {
        public:
            EnumTable(const char* enumeratorList, std::initializer_list<std::int32_t> values);
            EnumTable(const EnumTable&) = delete;
            EnumTable& operator=(const EnumTable&) = delete;

            const SmartEnum::RawEnumInfo& Info() const { return m_info; }

        private:
            std::vector<std::string> m_nameTexts;
            std::vector<const char*> m_names;
            std::vector<std::int32_t> m_values;
            SmartEnum::RawEnumInfo m_info;
        };
    }

    // The shared part of every concrete enum X: index checks, table access and the
    // comparisons, all by integer value.
    template <class X>
    class SmartEnumT : public SmartEnum
    {
    public:
        void SetValueIndex(std::uint32_t val) override
        {
            ESS_ASSERT(RawInfo().IsValidIndex(val));
            m_index = val;
        }
        const RawEnumInfo& RawInfo() const override { return X::StaticRawInfo(); }

        friend bool operator<(const X& a, const X& b) { return a.CastToInt() < b.CastToInt(); }
        friend bool operator>(const X& a, const X& b) { return b < a; }
        friend bool operator<=(const X& a, const X& b) { return !(b < a); }
        friend bool operator>=(const X& a, const X& b) { return !(a < b); }
        friend bool operator==(const X& a, const X& b) { return !(a < b) && !(b < a); }
        friend bool operator!=(const X& a, const X& b) { return !(a == b); }

    protected:
        SmartEnumT() = default;
        SmartEnumT(const SmartEnumT&) = default;
        SmartEnumT& operator=(const SmartEnumT&) = default;

        // Construction helpers; they run in the concrete class so that errors name it.
        void InitFirst()
        {
            const RawEnumInfo& info = X::StaticRawInfo();
            ESS_ASSERT(info.count > 0);
            FromInt(EnumValue(info.values[0]), true);
        }
        void InitFromInt(std::int32_t v) { FromInt(EnumValue(v), true); }
    };
}

// Defines the smart enum class `Name` with the plain enumerators given (names only; each
// entry's value is its index). Usable at namespace or class scope:
//   CVMETA_SMART_ENUM(VdiMode, NonActive, Citrix, VMware);
#define CVMETA_SMART_ENUM(Name, ...)                                                          \
    class Name : public ::CvMeta::SmartEnumT<Name>                                              \
    {                                                                                           \
    public:                                                                                     \
        enum EnumType { __VA_ARGS__ };                                                          \
        Name() { InitFirst(); }                                                                 \
        Name(EnumType v) { InitFromInt(static_cast<std::int32_t>(v)); }                         \
        Name(const Name& other) : ::CvMeta::SmartEnumT<Name>(other) {}                          \
        Name& operator=(const Name& other) = default;                                           \
        static const ::CvMeta::SmartEnum::RawEnumInfo& StaticRawInfo()                          \
        {                                                                                       \
            static const ::CvMeta::Detail::EnumTable c_table(#__VA_ARGS__, {__VA_ARGS__});      \
            return c_table.Info();                                                              \
        }                                                                                       \
    }
