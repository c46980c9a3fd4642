// The record codec against the same fields packed and unpacked by hand with msgpack-cxx's
// packer and object API: a record with the field mix of a stream-start request (a short
// name and two SDP texts). Goal: encode at most 1.5x and decode at most 2x the hand cost.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include "CvMeta/CvMetaInfo.h"
#include "CvMeta/CvMetaMsgpackSerializer.h"

namespace
{
    // The record under test. Its fields are declared to CvMeta in the same order as HandPack()
    // writes them, so a field added here has to be added to PlainStreamStart, MakePlain() and both
    // hand-written routines, or the two sides no longer do equal work.
    struct StreamStartData : CvMeta::ObjectBaseCached<CvMeta::DefaultMetaCache>
    {
        std::string m_name;
        std::string m_localSdp;
        std::string m_remoteSdp;
        // Called from this class's own constructor, where the object already has its final type,
        // so a virtual call made by Clear() can reach the CreateMetaInfo() below; from a base
        // constructor it could not.
        StreamStartData() { Clear(); }
        boost::shared_ptr<const CvMeta::Info> CreateMetaInfo() const override
        {
            CVMETA_INFO_BEGIN();
            CVMETA_FIELD(m_name);
            CVMETA_FIELD(m_localSdp);
            CVMETA_FIELD(m_remoteSdp);
            CVMETA_INFO_END();
        }
    };

    // The plain struct the hand-written code fills.
    struct PlainStreamStart
    {
        // MakePlain() fills this struct by position, so the order of the members matters: swapping
        // the two SDP fields would still compile and exchange their contents.
        std::string m_name;
        std::string m_localSdp;
        std::string m_remoteSdp;
    };

    // Builds an SDP text with the address in three places, the port in the media line and port + 1
    // for RTCP. The length follows from the arguments: 446 bytes for the local text and 442 for
    // the remote one.
    std::string Sdp(const char* ip, int port)
    {
        return std::string("v=0\r\n"
                           "o=- 3912345678 3912345678 IN IP4 ") +
               ip +
               "\r\n"
               "s=pjmedia\r\n"
               "b=AS:117\r\n"
               "t=0 0\r\n"
               "a=X-nat:0\r\n"
               "m=audio " +
               std::to_string(port) +
               " RTP/AVP 106 105 104 0 8 101\r\n"
               "c=IN IP4 " +
               ip +
               "\r\n"
               "b=TIAS:96000\r\n"
               "a=rtcp:" +
               std::to_string(port + 1) + " IN IP4 " + ip +
               "\r\n"
               "a=sendrecv\r\n"
               "a=rtpmap:106 opus/48000/2\r\n"
               "a=fmtp:106 useinbandfec=1;maxaveragebitrate=64000\r\n"
               "a=rtpmap:105 opus/48000/1\r\n"
               "a=rtpmap:104 opus/16000/1\r\n"
               "a=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:8 PCMA/8000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\n"
               "a=fmtp:101 0-16\r\n";
    }

    // The single source of test data for both sides. Packed by hand it takes 909 bytes: 11 + 446 +
    // 442 of text, three code bytes, and length headers of 1, 3 and 3 bytes. A change to any text
    // changes that sum, and the floor benchmark's constant must follow.
    StreamStartData MakeRecord()
    {
        StreamStartData r;
        r.m_name = "stream-7f3a";
        r.m_localSdp = Sdp("192.168.10.21", 4000);
        r.m_remoteSdp = Sdp("10.20.30.40", 31450);
        return r;
    }

    // ---- by hand

    void HandPackString(msgpack::packer<msgpack::sbuffer>& pk, const std::string& s)
    {
        // The code 10 goes ahead of each string and HandUnpackString() rejects any other value.
        // The v4raw calls write the older raw format: one header byte for lengths below 32, three
        // for lengths up to 65535.
        pk.pack_uint8(10);
        pk.pack_v4raw(static_cast<std::uint32_t>(s.size()));
        pk.pack_v4raw_body(s.data(), static_cast<std::uint32_t>(s.size()));
    }

    void HandPack(const PlainStreamStart& r, msgpack::sbuffer& buf)
    {
        msgpack::packer<msgpack::sbuffer> pk(buf);
        HandPackString(pk, r.m_name);
        HandPackString(pk, r.m_localSdp);
        HandPackString(pk, r.m_remoteSdp);
    }

    void HandUnpackString(const char* data, std::size_t size, std::size_t& off, msgpack::object_handle& oh,
                          std::string& out)
    {
        // Each unpack reads one object and moves off past it, so a string takes two calls. Cut-off
        // input makes unpack throw, and a code that is not an integer makes as<int>() throw.
        msgpack::unpack(oh, data, size, off);
        if (oh.get().as<int>() != 10) throw std::runtime_error("code");
        msgpack::unpack(oh, data, size, off);
        // Copies the text into out, so the result depends neither on the input buffer nor on the
        // handle, which the next unpack overwrites.
        oh.get().convert(out);
    }

    void HandUnpack(const char* data, std::size_t size, PlainStreamStart& r)
    {
        // For the benchmark's record off runs 0, 1, 13, 14, 463, 464, 909: a code and then a
        // string, three times.
        std::size_t off = 0;
        msgpack::object_handle oh;
        HandUnpackString(data, size, off, oh, r.m_name);
        HandUnpackString(data, size, off, oh, r.m_localSdp);
        HandUnpackString(data, size, off, oh, r.m_remoteSdp);
        // Bytes behind the third string mean that the input is not this record.
        if (off != size) throw std::runtime_error("left over");
    }

    PlainStreamStart MakePlain()
    {
        // Copies the fields out of MakeRecord() so that both encoders work on identical text.
        const StreamStartData r = MakeRecord();
        return PlainStreamStart{r.m_name, r.m_localSdp, r.m_remoteSdp};
    }

    // ---- benchmarks

    // What making the output array alone costs: a Utils::ByteArray block of the payload's
    // size (two allocations) and one copy of 909 bytes.
    void BM_Floor_ByteArrayOf909(benchmark::State& state)
    {
        // The source block lies outside the loop, so only the array's creation, the append and its
        // release are timed.
        char buf[909] = {};
        for (auto _ : state)
        {
            Utils::ByteArray out;
            out.Append(buf, sizeof(buf), true);
            benchmark::DoNotOptimize(out.Data());
        }
    }

    void BM_Encode_Hand(benchmark::State& state)
    {
        const PlainStreamStart r = MakePlain();
        for (auto _ : state)
        {
            // A fresh buffer per pass, so its allocation and growth count as part of the encoding,
            // like the fresh ByteArray in BM_Encode_CvMeta.
            msgpack::sbuffer buf;
            HandPack(r, buf);
            benchmark::DoNotOptimize(buf.data());
        }
        // Packs once more after the timed loop, only to report the size next to the one from
        // BM_Encode_CvMeta.
        msgpack::sbuffer buf;
        HandPack(r, buf);
        state.counters["bytes"] = static_cast<double>(buf.size());
    }

    void BM_Encode_CvMeta(benchmark::State& state)
    {
        const StreamStartData r = MakeRecord();
        for (auto _ : state)
        {
            Utils::ByteArray out;
            CvMeta::CvMetaMsgpackSerializer::Serialize(r, out);
            benchmark::DoNotOptimize(out.Data());
        }
        Utils::ByteArray out;
        CvMeta::CvMetaMsgpackSerializer::Serialize(r, out);
        state.counters["bytes"] = static_cast<double>(out.Size());
    }

    // Into a control packet, as SnProtocol::MakePacket does it: an array holding the 26-byte
    // header, the payload appended behind it. The hand-written code packs into an sbuffer
    // and appends that.
    Utils::ByteArray PacketHeader()
    {
        Utils::ByteArray a(26u);
        // Sets the size to 26, so that what is appended starts at offset 26; with the hand-packed
        // payload the packet comes to 26 + 909 = 935 bytes.
        a.Resize(26);
        return a;
    }

    void BM_EncodePacket_Hand(benchmark::State& state)
    {
        const PlainStreamStart r = MakePlain();
        for (auto _ : state)
        {
            Utils::ByteArray packet = PacketHeader();
            // The payload is written twice on this side, first into the sbuffer and then into the
            // packet.
            msgpack::sbuffer buf;
            HandPack(r, buf);
            packet.Append(buf.data(), static_cast<unsigned>(buf.size()), true);
            benchmark::DoNotOptimize(packet.Data());
        }
    }

    void BM_EncodePacket_CvMeta(benchmark::State& state)
    {
        const StreamStartData r = MakeRecord();
        for (auto _ : state)
        {
            Utils::ByteArray packet = PacketHeader();
            // Serialize gets the array that already holds the header, so no buffer of the
            // benchmark's own stands between record and packet.
            CvMeta::CvMetaMsgpackSerializer::Serialize(r, packet);
            benchmark::DoNotOptimize(packet.Data());
        }
    }

    void BM_Decode_Hand(benchmark::State& state)
    {
        msgpack::sbuffer buf;
        HandPack(MakePlain(), buf);
        // Declared outside the loop, so from the second pass on the strings can reuse the memory
        // they already hold. BM_DecodeNew_Hand measures the case without that reuse.
        PlainStreamStart r;
        for (auto _ : state)
        {
            HandUnpack(buf.data(), buf.size(), r);
            benchmark::DoNotOptimize(r.m_remoteSdp.data());
        }
    }

    void BM_Decode_CvMeta(benchmark::State& state)
    {
        Utils::ByteArray in;
        CvMeta::CvMetaMsgpackSerializer::Serialize(MakeRecord(), in);
        // Reused for every pass like the plain struct in BM_Decode_Hand, which keeps the two
        // comparable.
        StreamStartData r;
        for (auto _ : state)
        {
            CvMeta::CvMetaMsgpackSerializer::Deserialize(r, in);
            benchmark::DoNotOptimize(r.m_remoteSdp.data());
        }
    }

    // The making form: a new record (cleared by its constructor) per decode, as the control
    // protocol's command list uses it; the hand-written counterpart makes a new struct.
    void BM_DecodeNew_Hand(benchmark::State& state)
    {
        msgpack::sbuffer buf;
        HandPack(MakePlain(), buf);
        for (auto _ : state)
        {
            // One allocation for the struct and its reference count; its strings start empty, so
            // both SDP texts need new memory in every pass.
            auto r = boost::make_shared<PlainStreamStart>();
            HandUnpack(buf.data(), buf.size(), *r);
            benchmark::DoNotOptimize(r->m_remoteSdp.data());
        }
    }

    void BM_DecodeNew_CvMeta(benchmark::State& state)
    {
        Utils::ByteArray in;
        CvMeta::CvMetaMsgpackSerializer::Serialize(MakeRecord(), in);
        for (auto _ : state)
        {
            // This overload makes the record itself, so construction, decoding and destruction all
            // fall inside the timed loop.
            auto r = CvMeta::CvMetaMsgpackSerializer::Deserialize<StreamStartData>(in);
            benchmark::DoNotOptimize(r->m_remoteSdp.data());
        }
    }
}

// Each hand-written benchmark is registered right before its CvMeta counterpart, so the ratio for
// the goals can be read from neighbouring rows: 400 ns by hand would allow 600 ns for encoding and
// 800 ns for decoding.
BENCHMARK(BM_Floor_ByteArrayOf909);
BENCHMARK(BM_Encode_Hand);
BENCHMARK(BM_Encode_CvMeta);
BENCHMARK(BM_EncodePacket_Hand);
BENCHMARK(BM_EncodePacket_CvMeta);
BENCHMARK(BM_Decode_Hand);
BENCHMARK(BM_Decode_CvMeta);
BENCHMARK(BM_DecodeNew_Hand);
BENCHMARK(BM_DecodeNew_CvMeta);

BENCHMARK_MAIN();
