#pragma once

// The record codec: a record's msgpack wire form is the concatenation of
// its fields in description order, each field-type code followed by the value.

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "CvMeta/CvMetaObject.h"
#include "CvMeta/MsgPackReader.h"
#include "Utils/ByteArray.h"

namespace CvMeta
{
    class CvMetaMsgpackSerializer
    {
    public:
        // Appends the record's encoding to the end of `out`; bytes already there stay in front.
        static void Serialize(const ObjectBase& obj, Utils::ByteArray& out);

        // Fills the record's described members from `input`, or raises:
        //   ESS::Exception          "Another type expected: expected: N, actual: M"
        //                           "Not enough byte to deserialize <type name>"
        //                           "Not enough byte to deserialize raw bytes array"
        //                           "Wrong size"
        //                           "After deserialization N bytes left unused. Possibly wrong input data."
        //   msgpack::type_error     "bad cast" (wrong kind or out of range)
        //   msgpack::unpack_error   "parse error" (malformed MessagePack)
        //   CvMeta::SmartEnum::ConvertionException (a value the enum does not define)
        // Members before the failing one keep the values read; the failing member and the
        // rest keep their previous values (a vector may have been resized with default
        // elements). No allocation is larger than the input allows.
        static void Deserialize(ObjectBase& obj, const Utils::ByteArray& input);

        // Makes a new record (cleared by its constructor) and fills it; released on failure.
        template <class T>
        static boost::shared_ptr<T> Deserialize(const Utils::ByteArray& input)
        {
            boost::shared_ptr<T> p = boost::make_shared<T>();
            Deserialize(static_cast<ObjectBase&>(*p), input);
            return p;
        }
    };
}
