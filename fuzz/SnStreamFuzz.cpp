// The control packet reassembler on arbitrary bytes from the transport.
//
// Input: byte 0 seeds the chunk cuts, the rest is the stream. Two runs per input:
// - the raw stream, cut into chunks and read on after every rejection: whatever comes out
//   must be a decoded record of the list with a consistent header, and rejections must be
//   ESS exceptions, never a crash;
// - records built from the stream's bytes, packed with MakePacket and cut the same way:
//   exactly those records must come out, in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CvMeta/CvMetaInfo.h"
#include "SnProtocol/SnStream.h"

namespace
{
    void Check(bool ok)
    {
        if (!ok) std::abort();
    }

    using SnProtocol::ObjectBase;

    struct Text : ObjectBase
    {
        std::string m_text;
        std::wstring m_wide;
        Text() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_text);
            CVMETA_FIELD(m_wide);
            CVMETA_INFO_END();
        }
    };

    struct Flags : ObjectBase
    {
        bool m_on;
        std::int32_t m_level;
        float m_volume;
        Flags() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_on);
            CVMETA_FIELD(m_level);
            CVMETA_FIELD(m_volume);
            CVMETA_INFO_END();
        }
    };

    struct Binary : ObjectBase
    {
        Utils::ByteArray m_data;
        std::vector<std::string> m_names;
        Binary() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_data);
            CVMETA_FIELD(m_names);
            CVMETA_INFO_END();
        }
    };

    class Requests : public SnProtocol::CommandList
    {
    public:
        Requests() : CommandList(true)
        {
            Add<Text>(false);
            Add<Flags>(true);
            Add<Binary>(false);
        }
    };

    class Cutter
    {
    public:
        explicit Cutter(std::uint32_t seed) : m_state(seed | 1) {}
        std::size_t Next()
        {
            m_state = m_state * 1103515245u + 12345u;
            return 1 + ((m_state >> 16) & 0xFF) % 64;
        }

    private:
        std::uint32_t m_state;
    };

    // Every packet that comes out, as "cmd:payload"; rejections are skipped over.
    std::vector<std::string> Run(const Requests& list, const std::uint8_t* data, std::size_t size, std::uint32_t seed)
    {
        std::vector<std::string> out;
        SnProtocol::PackReceiver r(1, list);
        Cutter cut(seed);
        std::uint64_t fed = 0;
        for (std::size_t pos = 0; pos < size;)
        {
            const std::size_t n = std::min(cut.Next(), size - pos);
            r.AddData(Utils::ByteArray(data + pos, static_cast<unsigned>(n)));
            pos += n;
            fed += n;
            for (;;)
            {
                try
                {
                    auto p = r.NextPacket();
                    if (!p) break;
                    const SnProtocol::PackHeader& h = p->Header();
                    Check(h.req && h.ver == 1 && list.IsValid(h.cmd));
                    Check(p->CommandType() == list.TypeName(h.cmd));
                    Check((p->As<Text>() != nullptr) + (p->As<Flags>() != nullptr) + (p->As<Binary>() != nullptr) == 1);
                    Check(p->Payload().Size() <= SnProtocol::c_maxPayloadSize);
                    (void)p->ToString(true);
                    out.push_back(std::to_string(h.cmd.Value()) + ":" +
                                  (p->Payload().IsEmpty() ? std::string()
                                                          : std::string(reinterpret_cast<const char*>(p->Payload().Data()),
                                                                        p->Payload().Size())));
                }
                catch (const ESS::Exception&)
                {
                }
            }
            Check(r.QueuedBytes() <= fed);
        }
        return out;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    // Rejections are the common case here; a stack walk for each would swamp the run.
    ESS::ExceptionStackTraceScopedDisabler noTrace;
    static const Requests list;
    const std::uint32_t seed = data[0];
    const std::uint8_t* stream = data + 1;
    const std::size_t streamSize = size - 1;

    Run(list, stream, streamSize, seed);

    // Records made of the stream's bytes, in slices of up to 40 bytes.
    std::string wire;
    std::vector<std::string> expected;
    for (std::size_t pos = 0, i = 0; pos < streamSize; ++i)
    {
        const std::size_t n = std::min<std::size_t>(streamSize - pos, 1 + stream[pos] % 40);
        const std::string bytes(reinterpret_cast<const char*>(stream + pos), n);
        pos += n;
        SnProtocol::PackHeader h;
        h.req = true;
        h.ver = 1;
        h.contextToDispatch = SnProtocol::ContextId(static_cast<std::int32_t>(i));
        Utils::ByteArray packet;
        switch (i % 3)
        {
        case 0:
        {
            Text t;
            t.m_text = bytes;
            for (unsigned char ch : bytes) t.m_wide += static_cast<wchar_t>(ch);
            h.cmd = SnProtocol::CommandId(0);
            packet = SnProtocol::MakePacket(h, t);
            break;
        }
        case 1:
        {
            Flags f;
            f.m_on = (bytes[0] & 1) != 0;
            f.m_level = static_cast<std::int32_t>(n * 0x01010101u * static_cast<std::uint8_t>(bytes[0]));
            f.m_volume = static_cast<float>(n) / 3.0f;
            h.cmd = SnProtocol::CommandId(1);
            h.silent = true;
            packet = SnProtocol::MakePacket(h, f);
            break;
        }
        default:
        {
            Binary b;
            b.m_data = Utils::ByteArray(bytes.data(), static_cast<unsigned>(n));
            b.m_names.assign(n % 4, bytes);
            h.cmd = SnProtocol::CommandId(2);
            packet = SnProtocol::MakePacket(h, b);
            break;
        }
        }
        Check(packet.Size() >= SnProtocol::HeaderSize());
        const std::string all(reinterpret_cast<const char*>(packet.Data()), packet.Size());
        wire += all;
        expected.push_back(std::to_string(h.cmd.Value()) + ":" + all.substr(SnProtocol::HeaderSize()));
    }
    const auto got = Run(list, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size(), seed + 1);
    Check(got == expected);
    return 0;
}
