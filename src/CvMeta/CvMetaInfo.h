/*
 * Turns the C++ type of each record member into a run-time description, so that generic code can
 * reach fields knowing only their address. A record's CreateMetaInfo makes an Info from its own
 * object and calls AddField per member; InfoTypeExtractor then picks the FieldType at compile
 * time, and the member's distance from the object is kept as an offset. For vectors, nested
 * records and smart enums the FieldType also carries a function pointer that turns a bare field
 * address into an IArray, ObjectBase or SmartEnum. Nested records bring in their own descriptions
 * through MetaInfo, so descriptions form a tree.
 */
#pragma once

// Field types, arrays, record descriptions and the member-type rules.

#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "CvMeta/CvMetaEnum.h"
#include "CvMeta/CvMetaObject.h"
#include "ESS/Assert.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace CvMeta
{
    class IArray;
    class Info;
    struct EnumMetaInfo;

    // A tagged description in which m_type decides what else is filled: m_elemType and
    // m_arrayCreator for tVector, m_complexType and m_objExtract for tComplexType, m_enumInfo for
    // tSmartEnum. For the simple codes and tEnum these pointers stay null, so check m_type before
    // following one.
    class FieldType
    {
    public:
        // The field-type codes; the same numbers are the type tags on the wire.
        enum Type
        {
            tBool = 0,
            tUInt8 = 1,
            tInt16 = 2,
            tInt32 = 3,
            tInt64 = 4,
            tUInt16 = 5,
            tUInt32 = 6,
            tUInt64 = 7,
            tFloat = 8,
            tDouble = 9,
            tString = 10,
            tWString = 11,
            tByteArray = 12,
            tEnum = 13,
            tSmartEnum = 14,
            tVector = 15,
            tComplexType = 16,
        };

        using ArrayCreator = boost::shared_ptr<IArray> (*)(void* fieldAddress);
        using ObjExtract = ObjectBase* (*)(void* fieldAddress);

        // The unsigned cast turns a negative code into a large number, so one comparison covers
        // both ends of the range. Code 13, the plain enumeration, counts as simple here.
        static bool TypeIsSimple(Type t) { return static_cast<unsigned>(t) <= 13u; }

        // Simple: codes 0 to 12.
        explicit FieldType(Type t);
        // Vector: element type and array creator.
        FieldType(Type t, const FieldType& elemType, ArrayCreator fn);
        // Nested record: object extractor and the nested description.
        FieldType(Type t, ObjExtract fn, const boost::shared_ptr<const Info>& complexType);
        // Smart enum.
        FieldType(Type t, const boost::shared_ptr<const EnumMetaInfo>& enumInfo);

        // A plain enumeration member (code 13), which the four constructors refuse.
        static FieldType EnumValueType();

        Type m_type;
        // Held by pointer because a FieldType cannot contain another FieldType by value.
        boost::shared_ptr<const FieldType> m_elemType;
        ArrayCreator m_arrayCreator = nullptr;
        boost::shared_ptr<const Info> m_complexType;
        ObjExtract m_objExtract = nullptr;
        std::string m_typeName;
        boost::shared_ptr<const EnumMetaInfo> m_enumInfo;

    private:
        struct EnumTag {};
        explicit FieldType(EnumTag);
    };

    // The code of a storage type.
    template <class T> struct FieldTypeOf;
    template <> struct FieldTypeOf<bool> { static constexpr FieldType::Type value = FieldType::tBool; };
    template <> struct FieldTypeOf<std::uint8_t> { static constexpr FieldType::Type value = FieldType::tUInt8; };
    template <> struct FieldTypeOf<std::int16_t> { static constexpr FieldType::Type value = FieldType::tInt16; };
    template <> struct FieldTypeOf<std::int32_t> { static constexpr FieldType::Type value = FieldType::tInt32; };
    template <> struct FieldTypeOf<std::int64_t> { static constexpr FieldType::Type value = FieldType::tInt64; };
    template <> struct FieldTypeOf<std::uint16_t> { static constexpr FieldType::Type value = FieldType::tUInt16; };
    template <> struct FieldTypeOf<std::uint32_t> { static constexpr FieldType::Type value = FieldType::tUInt32; };
    template <> struct FieldTypeOf<std::uint64_t> { static constexpr FieldType::Type value = FieldType::tUInt64; };
    template <> struct FieldTypeOf<float> { static constexpr FieldType::Type value = FieldType::tFloat; };
    template <> struct FieldTypeOf<double> { static constexpr FieldType::Type value = FieldType::tDouble; };
    template <> struct FieldTypeOf<std::string> { static constexpr FieldType::Type value = FieldType::tString; };
    template <> struct FieldTypeOf<std::wstring> { static constexpr FieldType::Type value = FieldType::tWString; };
    template <> struct FieldTypeOf<Utils::ByteArray> { static constexpr FieldType::Type value = FieldType::tByteArray; };
    template <> struct FieldTypeOf<EnumValue> { static constexpr FieldType::Type value = FieldType::tEnum; };
    template <> struct FieldTypeOf<SmartEnum> { static constexpr FieldType::Type value = FieldType::tSmartEnum; };
    template <> struct FieldTypeOf<IArray> { static constexpr FieldType::Type value = FieldType::tVector; };

    // True for codes 0 to 12 only, which leaves out EnumValue with its code 13. A type without a
    // FieldTypeOf specialisation fails the first condition, so its missing code is never compared.
    template <class T>
    concept SimpleStorage = requires { FieldTypeOf<T>::value; } &&
                            (static_cast<unsigned>(FieldTypeOf<T>::value) <= 12u);

    // Describes one smart-enum type for the fields that hold it.
    struct EnumMetaInfo
    {
        // Not owned: it points to the static table of the enum class.
        const SmartEnum::RawEnumInfo* m_rawInfo = nullptr;
        std::string m_typeName;
        SmartEnum* (*m_toSmartEnum)(void* fieldAddress) = nullptr;
    };

    // Access to one vector field without knowing its element type.
    class IArray : public Utils::IBasicInterface
    {
    public:
        virtual std::uint32_t Size() const = 0;
        virtual void Resize(std::uint32_t n) = 0;
        virtual void* At(std::uint32_t index) = 0;
        virtual ObjectBase* AtObj(std::uint32_t index) = 0;
    };

    // Views a vector through its address and does not own it, so the vector must outlive this
    // object and must not be moved elsewhere meanwhile. T has to be the vector's exact element
    // type, because the cast from void* cannot check it.
    template <class T>
    class ArrayT : public IArray
    {
    public:
        static constexpr bool c_isObj = std::is_base_of_v<ObjectBase, T>;

        explicit ArrayT(void* p) : m_vec(static_cast<std::vector<T>*>(p)) { ESS_ASSERT(p != 0); }

        static boost::shared_ptr<IArray> Create(void* fieldAddress)
        {
            return boost::make_shared<ArrayT<T>>(fieldAddress);
        }

        std::uint32_t Size() const override { return static_cast<std::uint32_t>(m_vec->size()); }
        // Growing may reallocate the elements, so pointers obtained earlier from At or AtObj must
        // be fetched again. Added elements are value-initialised, and shrinking destroys the tail.
        void Resize(std::uint32_t n) override { m_vec->resize(n); }
        void* At(std::uint32_t index) override
        {
            ESS_ASSERT(index < m_vec->size());
            return &(*m_vec)[index];
        }
        ObjectBase* AtObj(std::uint32_t index) override
        {
            if constexpr (c_isObj)
            {
                void* pRes = At(index);
                ESS_ASSERT(pRes != 0);
                // The pointer goes back to T* first, since that is the type the void* was made
                // from; only then can the compiler adjust it to the ObjectBase part, which need
                // not lie at the start of T.
                return static_cast<ObjectBase*>(static_cast<T*>(pRes));
            }
            else
            {
                (void)index;
                // c_isObj is false in this branch, so the assertion fails on every call: simple
                // elements have no ObjectBase and must be reached with At.
                ESS_ASSERT(c_isObj);
                return nullptr;
            }
        }

    private:
        std::vector<T>* m_vec;
    };

    // The description of one record type: its fields in declaration order.
    class Info : public boost::enable_shared_from_this<Info>
    {
    public:
        struct Field
        {
            std::string m_name;
            FieldType m_type;
            // Bytes from the record's ObjectBase part to the member, so a field address is an
            // ObjectBase address plus this number.
            int m_offset;
        };

        // T is the static type of the pointer. With CVMETA_INFO_BEGIN that is the class whose
        // CreateMetaInfo body is running, so a derived record that inherits the body gets a
        // description under the base's name.
        template <class T>
        explicit Info(const T* pObj) : m_typeName(typeid(T).name()), m_obj(AsBase(pObj))
        {
            ESS_ASSERT(pObj != 0);
            m_name = PlainName(typeid(T));
        }

        template <class M>
        void AddField(const std::string& name, const M* pMember);

        // The raw typeid name, under which DefaultMetaCache files the description; m_name is the
        // readable form.
        std::string m_typeName;
        std::string m_name;
        boost::shared_ptr<const Info> m_base;
        std::vector<Field> m_fields;
        // The sample object that offsets are measured from while fields are added. The description
        // can outlive it, so do not dereference it later.
        const ObjectBase* m_obj;

    private:
        // The implicit conversion compiles only if T derives from ObjectBase, and it applies any
        // base-class adjustment.
        template <class T>
        static const ObjectBase* AsBase(const T* p) { return p; }
        static std::string PlainName(const std::type_info& type);
    };

    // The rules that turn a member's type into a field type.
    struct InfoTypeExtractor
    {
        struct ObjType
        {
            template <class R>
            static FieldType Get(const R* p)
            {
                static_assert(std::is_base_of_v<ObjectBase, R>);
                ESS_ASSERT(p != 0);
                // Needs a live object, because the description comes from a member call on it. On
                // first use of R this builds the nested description before the outer one is
                // finished.
                return FieldType(FieldType::tComplexType, &Extract<R>, p->MetaInfo());
            }

        private:
            template <class R>
            static ObjectBase* Extract(void* fieldAddress)
            {
                return static_cast<ObjectBase*>(static_cast<R*>(fieldAddress));
            }
        };

        struct SmartEnumType
        {
            // The object itself is not read: everything stored comes from the type E, so the
            // result holds for any field of that type.
            template <class E>
            static FieldType Get(const E* p)
            {
                static_assert(std::is_base_of_v<SmartEnum, E>);
                ESS_ASSERT(p != 0);
                auto info = boost::make_shared<EnumMetaInfo>();
                info->m_rawInfo = &E::StaticRawInfo();
                info->m_typeName = typeid(E).name();
                info->m_toSmartEnum = &ToSmartEnum<E>;
                return FieldType(FieldType::tSmartEnum, boost::shared_ptr<const EnumMetaInfo>(info));
            }

        private:
            template <class E>
            static SmartEnum* ToSmartEnum(void* fieldAddress)
            {
                // Same two-step cast as for records: first the concrete type, then its base part.
                return static_cast<SmartEnum*>(static_cast<E*>(fieldAddress));
            }
        };

        template <class M>
        struct IsVector : std::false_type {};
        template <class X, class A>
        struct IsVector<std::vector<X, A>> : std::true_type {};

        // Chooses the field type by a chain of compile-time tests, so only the matching branch is
        // compiled. A std::vector<std::int32_t>, for example, is not SimpleStorage and reaches the
        // vector branch, giving tVector with element type tInt32 and ArrayT<std::int32_t>::Create.
        template <class M>
        static FieldType Get(const M* p)
        {
            if constexpr (SimpleStorage<M>)
            {
                return FieldType(FieldTypeOf<M>::value);
            }
            else if constexpr (std::is_same_v<M, EnumValue>)
            {
                return FieldType::EnumValueType();
            }
            else if constexpr (std::is_base_of_v<SmartEnum, M>)
            {
                return SmartEnumType::Get(p);
            }
            else if constexpr (std::is_base_of_v<ObjectBase, M>)
            {
                return ObjType::Get(p);
            }
            else if constexpr (IsVector<M>::value)
            {
                using X = typename M::value_type;
                if constexpr (SimpleStorage<X>)
                {
                    return FieldType(FieldType::tVector, FieldType(FieldTypeOf<X>::value), &ArrayT<X>::Create);
                }
                else
                {
                    // Vectors of EnumValue, of smart enums or of other vectors are therefore
                    // refused at compile time.
                    static_assert(std::is_base_of_v<ObjectBase, X>,
                                  "vector elements are simple values or records");
                    // A temporary element that exists only to be asked for its description, so X
                    // needs a default constructor. The returned FieldType keeps the description
                    // and not the element.
                    const X item;
                    return FieldType(FieldType::tVector, ObjType::Get(&item), &ArrayT<X>::Create);
                }
            }
            else
            {
                // The condition depends on M so that it fails only when this branch is
                // instantiated for an unsupported type.
                static_assert(sizeof(M) == 0, "no field type for this member type");
            }
        }
    };

    template <class M>
    void Info::AddField(const std::string& name, const M* pMember)
    {
        // With the ObjectBase part at address 1000 and the member at 1024 the offset is 24. The
        // member must belong to the same object as m_obj, or the difference means nothing.
        const int offset = static_cast<int>(reinterpret_cast<const char*>(pMember) -
                                            reinterpret_cast<const char*>(m_obj));
        // The order of AddField calls becomes the order of the fields on the wire, so reordering
        // them changes the format.
        m_fields.push_back(Field{name, InfoTypeExtractor::Get(pMember), offset});
    }
}

// Builder helpers for a record's CreateMetaInfo:
//   boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
//   {
//       CVMETA_INFO_BEGIN();
//       CVMETA_FIELD(m_enable);
//       CVMETA_INFO_END();
//   }
#define CVMETA_INFO_BEGIN() auto cvMetaInfo__ = boost::make_shared<::CvMeta::Info>(this)
// Uses the local variable declared by CVMETA_INFO_BEGIN, so it must follow it in the same
// function. The field name is the member's spelling in the source.
#define CVMETA_FIELD(member) cvMetaInfo__->AddField(#member, &this->member)
#define CVMETA_INFO_END() return boost::shared_ptr<const ::CvMeta::Info>(cvMetaInfo__)
