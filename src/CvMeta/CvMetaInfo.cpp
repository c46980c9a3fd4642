/*
 * Implements the FieldType constructors, each of which checks that the type code fits the extra
 * data it stores, and the readable name of a record description.
 */
#include "CvMeta/CvMetaInfo.h"

#include "Platform/TypeName.h"

namespace CvMeta
{
    FieldType::FieldType(Type t) : m_type(t)
    {
        ESS_ASSERT(TypeIsSimple(t));
        // TypeIsSimple also accepts code 13, so tEnum has to be excluded separately here;
        // EnumValueType is the way to obtain it.
        ESS_ASSERT(t != tEnum);
    }

    FieldType::FieldType(Type t, const FieldType& elemType, ArrayCreator fn)
        : m_type(t), m_elemType(boost::make_shared<const FieldType>(elemType)), m_arrayCreator(fn)
    {
        ESS_ASSERT(t == tVector);
        ESS_ASSERT(fn);
    }

    FieldType::FieldType(Type t, ObjExtract fn, const boost::shared_ptr<const Info>& complexType)
        : m_type(t), m_complexType(complexType), m_objExtract(fn)
    {
        ESS_ASSERT(t == tComplexType);
        ESS_ASSERT(m_complexType && m_objExtract);
    }

    FieldType::FieldType(Type t, const boost::shared_ptr<const EnumMetaInfo>& enumInfo)
        : m_type(t), m_enumInfo(enumInfo)
    {
        ESS_ASSERT(m_type == tSmartEnum);
    }

    // Sets the code without the checks above; EnumTag is private, so outside code goes through
    // EnumValueType.
    FieldType::FieldType(EnumTag) : m_type(tEnum)
    {
    }

    FieldType FieldType::EnumValueType()
    {
        return FieldType(EnumTag());
    }

    std::string Info::PlainName(const std::type_info& type)
    {
        return Platform::PrettyTypeName(Platform::RawTypeName(type));
    }
}
