#include "CvMeta/CvMetaSerializationProcessor.h"

#include <algorithm>

namespace CvMeta
{
    void ThrowTypeMismatch(std::int64_t expected, std::int64_t actual)
    {
        ESS_THROW_MSG(ESS::Exception, ESS::MakeMessage("Another type expected: expected: " + std::to_string(expected) +
                                                       ", actual: " + std::to_string(actual)));
    }

    namespace
    {
        constexpr std::uint64_t c_maxBytelessElements = 1u << 20;

        std::uint64_t MinInfoSize(const Info& info)
        {
            std::uint64_t sum = info.m_base ? MinInfoSize(*info.m_base) : 0;
            for (const Info::Field& f : info.m_fields) sum += MinEncodedSize(f.m_type);
            return sum;
        }
    }

    std::uint64_t MinEncodedSize(const FieldType& type)
    {
        // A code and the shortest value: one byte each for every simple kind (a float item
        // is longer, but 2 is still a lower bound), a vector's code and count.
        if (type.m_type != FieldType::tComplexType) return 2;
        return type.m_complexType ? MinInfoSize(*type.m_complexType) : 0;
    }

    template <>
    void CvMetaSerializationProcessor<DeserializerT>::ReadValue(std::wstring* p)
    {
        MsgPackDeserializer& in = m_s.S();
        std::uint32_t count = 0;
        in >> count;
        std::wstring text;
        // Every unit takes at least one byte, so this never reserves more than the input holds.
        text.reserve(std::min<std::uint32_t>(count, in.Remaining()));
        std::uint32_t high = 0;  // a pending high surrogate
        for (std::uint32_t i = 0; i < count; ++i)
        {
            std::uint16_t unit = 0;
            in >> unit;
            if (high != 0)
            {
                if (unit >= 0xdc00 && unit <= 0xdfff)
                {
                    text.push_back(static_cast<wchar_t>(0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00)));
                    high = 0;
                    continue;
                }
                text.push_back(static_cast<wchar_t>(high));  // a lone high surrogate stays a unit
                high = 0;
            }
            if (unit >= 0xd800 && unit <= 0xdbff)
                high = unit;
            else
                text.push_back(static_cast<wchar_t>(unit));
        }
        if (high != 0) text.push_back(static_cast<wchar_t>(high));
        *p = std::move(text);
    }

    template <>
    void CvMetaSerializationProcessor<DeserializerT>::ReadValue(Utils::ByteArray* p)
    {
        MsgPackDeserializer& in = m_s.S();
        std::uint32_t size = 0;
        in >> size;
        if (size == 0)
        {
            *p = Utils::ByteArray();
            return;
        }
        // The body is checked first, so the block is never larger than the input.
        const char* body = in.GetRawBody(size);
        Utils::ByteArray block(size);
        block.Append(body, size, false);
        *p = std::move(block);
    }

    template <>
    void CvMetaSerializationProcessor<DeserializerT>::ReadVectorBegin(const DispatchedVector& v)
    {
        MsgPackDeserializer& in = m_s.S();
        std::uint8_t code = 0;
        in >> code;
        TypeCheckup::Check(FieldType::tVector, code);
        std::uint32_t count = 0;
        in >> count;

        ESS_ASSERT(v.m_field.m_type.m_elemType);
        const std::uint64_t minSize = MinEncodedSize(*v.m_field.m_type.m_elemType);
        const std::uint64_t remaining = in.Remaining();
        std::uint64_t n = count;
        if (minSize == 0)
        {
            // Elements without bytes of their own (records without fields): the count is all
            // there is of them, so it is taken as it comes, up to a bound on what a peer may
            // make this side allocate.
            if (n > c_maxBytelessElements) ThrowNotEnoughBytes(ReadTypeName<std::uint32_t>::c_name);
        }
        else if (n > remaining / minSize + 1)
        {
            // The remaining input cannot hold that many elements. Reading this many fails
            // inside the vector with the same error that the full count would give, without
            // allocating the announced count.
            n = remaining / minSize + 1;
        }
        v.m_vector->Resize(static_cast<std::uint32_t>(n));
    }
}
