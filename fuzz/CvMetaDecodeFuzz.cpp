// libFuzzer target: arbitrary bytes into the record decoder of nested records.
// Every input must end in a decoded record or in one of the documented exceptions; a decoded
// record must encode and decode again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CvMeta/CvMetaEnum.h"
#include "CvMeta/CvMetaInfo.h"
#include "CvMeta/CvMetaMsgpackSerializer.h"
#include "ESS/Assert.h"

namespace FuzzRecords
{
    using Base = CvMeta::ObjectBaseCached<CvMeta::DefaultMetaCache>;

    CVMETA_SMART_ENUM(Kind, A, B, C);

    struct Device : Base
    {
        std::wstring m_pjName;
        std::wstring m_uiName;
        Device() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            // The serializer learns of a record's members through this list, so a new member has
            // to be added here too before the fuzzer exercises it.
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_pjName);
            CVMETA_FIELD(m_uiName);
            CVMETA_INFO_END();
        }
    };

    struct DeviceList : Base
    {
        std::vector<Device> m_devices;
        bool m_input;
        std::int32_t m_default;
        // m_input and m_default have no initializers of their own; the constructor leaves their
        // starting values to Clear.
        DeviceList() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_devices);
            CVMETA_FIELD(m_input);
            CVMETA_FIELD(m_default);
            CVMETA_INFO_END();
        }
    };

    // Nested records, vectors of records, and every simple code.
    struct Outer : Base
    {
        DeviceList m_speakers;
        std::vector<std::string> m_texts;
        Kind m_kind;
        Utils::ByteArray m_bytes;
        std::uint8_t m_u8;
        std::int16_t m_i16;
        std::int64_t m_i64;
        std::uint16_t m_u16;
        std::uint32_t m_u32;
        std::uint64_t m_u64;
        float m_f;
        double m_d;
        CvMeta::EnumValue m_e;
        // The same record type as m_speakers, placed after all the simple fields, so a nested
        // record is decoded both first and last.
        DeviceList m_microphones;
        Outer() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_speakers);
            CVMETA_FIELD(m_texts);
            CVMETA_FIELD(m_kind);
            CVMETA_FIELD(m_bytes);
            CVMETA_FIELD(m_u8);
            CVMETA_FIELD(m_i16);
            CVMETA_FIELD(m_i64);
            CVMETA_FIELD(m_u16);
            CVMETA_FIELD(m_u32);
            CVMETA_FIELD(m_u64);
            CVMETA_FIELD(m_f);
            CVMETA_FIELD(m_d);
            CVMETA_FIELD(m_e);
            CVMETA_FIELD(m_microphones);
            CVMETA_INFO_END();
        }
    };

    // Two records of one type side by side, with nothing between them: the second starts right
    // where the first ends.
    struct Pair : Base
    {
        DeviceList m_a;
        DeviceList m_b;
        Pair() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_a);
            CVMETA_FIELD(m_b);
            CVMETA_INFO_END();
        }
    };
}

namespace
{
    // Writes each byte in decimal with a comma after it. The comma keeps different arrays apart:
    // {1, 23} gives "1,23," and {12, 3} gives "12,3,".
    std::string Hex(const Utils::ByteArray& a)
    {
        std::string s;
        for (unsigned i = 0; i < a.Size(); ++i) s += std::to_string(a[i]) + ",";
        return s;
    }

    template <class T>
    void Check(const Utils::ByteArray& input)
    {
        // Declared outside the try so that the handlers cover the first decode alone. An exception
        // from the second round isn't caught here and ends the run as a finding.
        boost::shared_ptr<T> rec;
        try
        {
            rec = CvMeta::CvMetaMsgpackSerializer::Deserialize<T>(input);
        }
        catch (const ESS::Exception&)
        {
            return;
        }
        catch (const msgpack::type_error& e)
        {
            // A msgpack exception is accepted only with this exact text; the same type with
            // another message aborts.
            if (std::strcmp(e.what(), "bad cast") != 0) std::abort();
            return;
        }
        catch (const msgpack::unpack_error& e)
        {
            if (std::strcmp(e.what(), "parse error") != 0) std::abort();
            return;
        }
        // A decoded record is the same record after another round.
        Utils::ByteArray once;
        // The input itself can't serve as the reference, since msgpack can write one value in
        // several ways: 5 may be the single byte 05 or the pair cc 05. The first encoding is
        // therefore compared with the second.
        CvMeta::CvMetaMsgpackSerializer::Serialize(*rec, once);
        auto again = CvMeta::CvMetaMsgpackSerializer::Deserialize<T>(once);
        Utils::ByteArray twice;
        CvMeta::CvMetaMsgpackSerializer::Serialize(*again, twice);
        // Comparing bytes rather than fields also works for a NaN in m_f or m_d, which would never
        // equal itself.
        if (Hex(once) != Hex(twice)) std::abort();
        (void)rec->ToString();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Stack traces of the expected exceptions only slow the search down.
    ESS::ExceptionStackTraceScopedDisabler noTraces;
    Utils::ByteArray input;
    // Empty input keeps the default array, so a data pointer that may be null at size 0 isn't
    // passed on.
    if (size != 0) input = Utils::ByteArray(data, static_cast<unsigned>(size));
    Check<FuzzRecords::Outer>(input);
    // The same bytes are tried as both records; a rejection as Outer only returns from its own
    // Check.
    Check<FuzzRecords::Pair>(input);
    return 0;
}
