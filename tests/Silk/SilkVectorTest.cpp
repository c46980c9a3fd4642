// The decoder against the published test vectors: each bitstream, decoded as its README
// says, must give exactly the reference output (compared by SHA-256, the .pcm files are
// too large to carry).

#include "SilkBitstreamFile.h"

#include "Silk/SKP_Silk_SDK_API.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
    // Hashes the samples as 16-bit little-endian bytes whatever the byte order of the host, so the
    // digest is the same on every machine. A sample of -2, or 0xFFFE, goes in as FE, FF.
    std::string Sha256Hex(const std::vector<std::int16_t>& samples)
    {
        std::vector<unsigned char> bytes;
        bytes.reserve(samples.size() * 2);
        for (const std::int16_t s : samples)
        {
            bytes.push_back(static_cast<unsigned char>(s & 0xFF));
            bytes.push_back(static_cast<unsigned char>((s >> 8) & 0xFF));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
        std::string hex;
        // Two hex digits and the terminating zero. The digits are lower case, as in the table,
        // because the comparison is by exact text.
        char buf[3];
        for (unsigned int i = 0; i < len; ++i)
        {
            std::snprintf(buf, sizeof(buf), "%02x", digest[i]);
            hex += buf;
        }
        return hex;
    }

    // The sample count is redundant beside the digest but makes a failure readable: a wrong length
    // points to missing frames, an equal length with another digest to wrong sample values.
    struct Vector
    {
        const char* name;
        const char* bitstream;
        int apiRate;
        std::size_t samples;
        const char* sha256;
    };

    class SilkVectorTest : public ::testing::TestWithParam<Vector>
    {
    };

    TEST_P(SilkVectorTest, DecodesBitExact)
    {
        const Vector& v = GetParam();
        const auto packets = SilkTestData::ReadPackets(v.bitstream);
        ASSERT_FALSE(packets.empty()) << "missing " << SilkTestData::Path(v.bitstream);

        SKP_int32 size = 0;
        ASSERT_EQ(0, SKP_Silk_SDK_Get_Decoder_Size(&size));
        // Rounds the byte size up to whole 64-bit words, so 20 bytes take 3 words. The word type
        // also keeps the state aligned.
        std::vector<std::uint64_t> state((static_cast<std::size_t>(size) + 7) / 8);
        ASSERT_EQ(0, SKP_Silk_SDK_InitDecoder(state.data()));
        SKP_SILK_SDK_DecControlStruct ctrl{};
        ctrl.API_sampleRate = v.apiRate;

        std::vector<std::int16_t> output;
        for (const auto& packet : packets)
        {
            int frames = 0;
            do
            {
                // Room for 20 ms at 48 kHz, more than any rate in the table needs.
                SKP_int16 out[960];
                SKP_int16 n = 0;
                ASSERT_EQ(0, SKP_Silk_SDK_Decode(state.data(), &ctrl, 0, packet.data(),
                                 static_cast<SKP_int>(packet.size()), out, &n));
                ASSERT_EQ(ctrl.frameSize, n);
                output.insert(output.end(), out, out + n);
                // Ends the test if a packet keeps announcing frames, as five is the most it can
                // hold.
                ASSERT_LE(++frames, 5);
            } while (ctrl.moreInternalDecoderFrames);
        }
        // At 44.1 kHz a frame has 882 samples, so 595350 stands for 675 frames, or 225 packets of
        // three.
        EXPECT_EQ(v.samples, output.size());
        EXPECT_EQ(v.sha256, Sha256Hex(output));
    }

    // The 16 kHz stream is decoded at 24 kHz and the 12 kHz one at 44.1 kHz, so both also
    // run through the resampler; the 8 kHz one tests the decoder alone.
    const Vector kVectors[] = {
        {"Narrowband60ms", "payload_8_kHz_60_ms_8_kbps.bit", 8000, 108000,
            "a9d14030369d927d4267097b711f5cbe0d682e7e9ccd60b40a9cb119575efd9d"},
        {"Wideband40msAt24k", "payload_16_kHz_40_ms_20_kbps.bit", 24000, 324480,
            "12367fb24b5973c216e4e7cdbf5d738b3b0cbd22c2aeb7d0f768924a39f1ca2c"},
        {"Mediumband60msAt44k1", "payload_12_kHz_60_ms_10_kbps.bit", 44100, 595350,
            "24fdef64aeb232b53968b68ec33db2925f941f03b4895c88fceca201d8145924"},
    };

    // The names become part of the test names, where googletest allows no spaces or dots, hence
    // forms like 44k1.
    INSTANTIATE_TEST_SUITE_P(Reference, SilkVectorTest, ::testing::ValuesIn(kVectors),
        [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });
}
