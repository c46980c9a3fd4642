/*
 * Encodes a record to msgpack bytes and decodes it again. Both directions stack a stream, a
 * serializer or deserializer, and a processor, then let DispatchMeta walk the record with that
 * processor.
 */
#include "CvMeta/CvMetaMsgpackSerializer.h"

#include "CvMeta/CvMetaSerializationProcessor.h"

namespace CvMeta
{
    void MsgPackSerializer::AppendToOut(const char* p, std::size_t n)
    {
        // Guards the narrowing cast below: a length of 0x100000000 would become 0 there.
        ESS_ASSERT(n <= 0xffffffffu);
        m_out.Append(p, static_cast<unsigned int>(n), true);
    }

    void CvMetaMsgpackSerializer::Serialize(const ObjectBase& obj, Utils::ByteArray& out)
    {
        MsgPackSerializer stream(out);
        SerializerT serializer(stream);
        CvMetaSerializationProcessor<SerializerT> proc(serializer);
        try
        {
            // The walk only reads the record.
            DispatchMeta(const_cast<ObjectBase*>(&obj), proc, true);
        }
        catch (...)
        {
            // What was written so far stays in the array.
            stream.Flush();
            throw;
        }
        stream.Flush();
    }

    void CvMetaMsgpackSerializer::Deserialize(ObjectBase& obj, const Utils::ByteArray& input)
    {
        MsgPackDeserializer stream(input);
        DeserializerT deserializer(stream);
        CvMetaSerializationProcessor<DeserializerT> proc(deserializer);
        DispatchMeta(&obj, proc, true);
        // Checked after the whole walk, so the record is already filled when this raises. If the
        // fields use 10 bytes of a 12-byte input, left is 2 and the input is refused.
        const std::uint32_t left = stream.Remaining();
        if (left != 0)
        {
            ESS_THROW_MSG(ESS::Exception, ESS::MakeMessage("After deserialization " + std::to_string(left) +
                                                           " bytes left unused. Possibly wrong input data."));
        }
    }
}
