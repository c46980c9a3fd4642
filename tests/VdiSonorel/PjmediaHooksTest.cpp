// The changes our pjmedia build carries: the codec registration hook, the codec extension
// of the stream's frame fetch and concealment, the codec-info field, the assert hook.
// A test codec ("TESTX" with a recover operation, "TESTY" without) decodes a packet's 16-bit
// value into a whole frame; packets are crafted by the test and sent over loopback UDP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>
#include <pjmedia/codec_ext_op.h>

#include "Support/LoopbackSocket.h"

using ::testing::HasSubstr;

namespace
{
    // ---- pjlib's log lines, collected

    std::mutex g_logMutex;
    // Guarded by g_logMutex, since pjlib also logs from the endpoint's worker thread while the
    // test reads the lines.
    std::vector<std::string> g_pjLines;

    // Installed as pjlib's log function. It copies the text by its given length, because the
    // buffer belongs to pjlib and is reused after the call.
    void CollectPjLog(int, const char* data, int len)
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_pjLines.emplace_back(data, static_cast<std::size_t>(len));
    }

    // Counts lines rather than just finding one, so a test can also demand that a message was
    // logged exactly once.
    std::size_t PjLinesWith(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        return static_cast<std::size_t>(std::count_if(g_pjLines.begin(), g_pjLines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }

    std::string AllPjLines()
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        std::string all;
        for (const auto& l : g_pjLines) all += l;
        return all;
    }

    // ---- the test codec

    constexpr int c_failValue = 999;  // a packet carrying it fails to decode

    // What the stream asked of the codec, split by path: the ext fields are filled by the
    // extension functions, the op fields by the ordinary codec operations. Decoding happens inside
    // pjmedia_port_get_frame, which the test calls itself, so no lock is needed.
    struct Calls
    {
        std::vector<std::pair<int, std::uint32_t>> extDecoded;   // {seq, ts}
        std::vector<int> extJbTypes;
        int extRecover = 0;
        int opDecode = 0;
        int opRecover = 0;
    };
    Calls g_calls;

    pj_status_t CInit(pjmedia_codec*, pj_pool_t*) { return PJ_SUCCESS; }
    pj_status_t COpen(pjmedia_codec*, pjmedia_codec_param*) { return PJ_SUCCESS; }
    pj_status_t CClose(pjmedia_codec*) { return PJ_SUCCESS; }
    pj_status_t CModify(pjmedia_codec*, const pjmedia_codec_param*) { return PJ_SUCCESS; }
    // Treats the whole payload as one frame. The frame points into the packet and nothing is
    // copied.
    pj_status_t CParse(pjmedia_codec*, void* pkt, pj_size_t size, const pj_timestamp* ts, unsigned* count,
                       pjmedia_frame frames[])
    {
        frames[0].type = PJMEDIA_FRAME_TYPE_AUDIO;
        frames[0].buf = pkt;
        frames[0].size = size;
        frames[0].timestamp = *ts;
        *count = 1;
        return PJ_SUCCESS;
    }
    pj_status_t CEncode(pjmedia_codec*, const pjmedia_frame* in, unsigned, pjmedia_frame* out)
    {
        std::memcpy(out->buf, in->buf, 2);
        out->size = 2;
        out->type = PJMEDIA_FRAME_TYPE_AUDIO;
        return PJ_SUCCESS;
    }
    // Shared by both decode paths, so their output can be compared by the same checks. One 16-bit
    // value becomes 160 equal samples, 20 ms at 8000 Hz or 320 bytes; a packet with value 101
    // therefore gives a frame whose first sample is 101.
    pj_status_t Decode(const pjmedia_frame* in, pjmedia_frame* out)
    {
        std::int16_t v = 0;
        std::memcpy(&v, in->buf, 2);
        // Returns before writing to the output, so whatever the caller then finds in the frame was
        // put there by the stream.
        if (v == c_failValue) return PJMEDIA_CODEC_EFAILED;
        auto* p = static_cast<std::int16_t*>(out->buf);
        std::fill(p, p + 160, v);
        out->size = 320;
        out->type = PJMEDIA_FRAME_TYPE_AUDIO;
        return PJ_SUCCESS;
    }
    pj_status_t CDecode(pjmedia_codec*, const pjmedia_frame* in, unsigned, pjmedia_frame* out)
    {
        ++g_calls.opDecode;
        return Decode(in, out);
    }
    pj_status_t CRecover(pjmedia_codec*, unsigned, pjmedia_frame* out)
    {
        ++g_calls.opRecover;
        std::memset(out->buf, 0, 320);
        return PJ_SUCCESS;
    }

    pjmedia_codec_op g_opWithRecover = {&CInit, &COpen, &CClose, &CModify, &CParse, &CEncode, &CDecode, &CRecover, nullptr};
    // Without a recover operation the stream must not conceal, not even through ExtRecover when
    // the extension is installed; FrameFetch checks both.
    pjmedia_codec_op g_opNoRecover = {&CInit, &COpen, &CClose, &CModify, &CParse, &CEncode, &CDecode, nullptr, nullptr};

    // The extension: reads the jitter buffer itself and sees sequence and timestamp.
    pj_status_t ExtJbGet(CodecExtJbGet* a)
    {
        // The extension takes the frame out of the jitter buffer in place of the stream, and
        // passes back type, timestamp and sequence through the same structure.
        pjmedia_jbuf_get_frame3(a->m_jb, a->m_frame, &a->m_size, &a->m_frameType, &a->m_bitInfo, &a->m_ts, &a->m_seq);
        g_calls.extJbTypes.push_back(a->m_frameType);
        return PJ_SUCCESS;
    }
    pj_status_t ExtDecode(CodecExtDecode* a)
    {
        // Recorded before decoding, so the packet that fails to decode appears in the list too.
        g_calls.extDecoded.push_back({a->m_seq, a->m_ts});
        return Decode(a->m_input, a->m_output);
    }
    pj_status_t ExtRecover(CodecExtRecover* a)
    {
        ++g_calls.extRecover;
        // Writes at most one frame of 320 bytes, and less when the output buffer is smaller.
        std::memset(a->m_output->buf, 0, a->m_outSize < 320 ? a->m_outSize : 320);
        return PJ_SUCCESS;
    }
    // No frame span: the stream counts frames at the negotiated frame time.
    PjmediaCodecExtendedOp g_ext = {&ExtDecode, &ExtRecover, &ExtJbGet, nullptr};

    // pjmedia knows only the base part and hands its address back to the factory functions. FAlloc
    // casts that address to TestFactory, so base has to stay the first member.
    struct TestFactory
    {
        pjmedia_codec_factory base;
        pj_pool_t* pool;
    };
    // Static, because the codec manager keeps a pointer to base for as long as the endpoint lives.
    // SetUp fills in the operations and a new pool for each test.
    TestFactory g_factory;

    // pj_str_t text carries a length and need not end in a zero, hence the length check before the
    // bounded comparison. It accepts TESTX and TESTY alike.
    bool IsOurs(const pjmedia_codec_info* info)
    {
        return info->encoding_name.slen == 5 && std::strncmp(info->encoding_name.ptr, "TEST", 4) == 0;
    }
    pj_status_t FTestAlloc(pjmedia_codec_factory*, const pjmedia_codec_info* info)
    {
        return IsOurs(info) ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
    }
    // The values have to match the codec functions: 20 ms at 8000 Hz are the 160 samples Decode
    // writes, and 2 is the payload size of a test packet. plc turns concealment on, without which
    // no recover call could be expected.
    pj_status_t FDefaultAttr(pjmedia_codec_factory*, const pjmedia_codec_info*, pjmedia_codec_param* attr)
    {
        pj_bzero(attr, sizeof(*attr));
        attr->info.clock_rate = 8000;
        attr->info.channel_cnt = 1;
        attr->info.avg_bps = 16000;
        attr->info.max_bps = 16000;
        attr->info.max_rx_frame_size = 2;
        attr->info.frm_ptime = 20;
        attr->info.pcm_bits_per_sample = 16;
        attr->info.pt = 96;
        attr->setting.frm_per_pkt = 1;
        attr->setting.plc = 1;
        return PJ_SUCCESS;
    }
    pj_status_t FEnumInfo(pjmedia_codec_factory*, unsigned* count, pjmedia_codec_info info[])
    {
        // pj_str stores the pointer without copying, which works here because string literals
        // outlive the function.
        const char* names[] = {"TESTX", "TESTY"};
        *count = 2;
        for (unsigned i = 0; i < 2; ++i)
        {
            info[i].type = PJMEDIA_TYPE_AUDIO;
            // TESTX gets payload type 96 and TESTY 97; the stream test picks its RTP payload type
            // by the same rule.
            info[i].pt = 96 + i;
            info[i].encoding_name = pj_str(const_cast<char*>(names[i]));
            info[i].clock_rate = 8000;
            info[i].channel_cnt = 1;
            // The field our build adds: a factory may tell its variants apart with it.
            info[i].ext_info = i == 0 ? 7u : 0u;
        }
        return PJ_SUCCESS;
    }
    pj_status_t FAlloc(pjmedia_codec_factory* f, const pjmedia_codec_info* info, pjmedia_codec** p)
    {
        // Codecs come zeroed from the factory's pool and go with it in TearDown, which is why
        // FDealloc has nothing to release.
        auto* c = static_cast<pjmedia_codec*>(pj_pool_zalloc(reinterpret_cast<TestFactory*>(f)->pool, sizeof(pjmedia_codec)));
        c->factory = f;
        // The fifth letter of the name chooses the operation table: X can recover, any other
        // letter cannot.
        c->op = info->encoding_name.ptr[4] == 'X' ? &g_opWithRecover : &g_opNoRecover;
        *p = c;
        return PJ_SUCCESS;
    }
    pj_status_t FDealloc(pjmedia_codec_factory*, pjmedia_codec*) { return PJ_SUCCESS; }
    pj_status_t FDestroy() { return PJ_SUCCESS; }
    pjmedia_codec_factory_op g_factoryOp = {&FTestAlloc, &FDefaultAttr, &FEnumInfo, &FAlloc, &FDealloc, &FDestroy};

    // Installed as pjmedia's extension hook. It offers the extension for codecs made by this
    // factory, recognised by the pointer FAlloc stored, and null for the others, so those stay on
    // the stock path.
    PjmediaCodecExtendedOp* Lookup(pjmedia_codec* codec)
    {
        return codec->factory == &g_factory.base ? &g_ext : nullptr;
    }

    pjmedia_endpt* g_regEndpt = nullptr;
    pj_status_t g_regResult = PJ_SUCCESS;
    // Stands in for a codec registration and notes the endpoint it was called with. When
    // g_regResult holds an error it returns that and registers nothing.
    pj_status_t RegisterTestCodecs(pjmedia_endpt* endpt)
    {
        g_regEndpt = endpt;
        if (g_regResult != PJ_SUCCESS) return g_regResult;
        return pjmedia_codec_mgr_register_factory(pjmedia_endpt_get_codec_mgr(endpt), &g_factory.base);
    }

    // Holds copies of the strings, so the test can compare them after the failed check has
    // returned.
    struct AssertCall
    {
        std::string expr, file, func;
        int line = 0;
    };
    std::vector<AssertCall> g_asserts;
    void OnAssert(const char* expr, const char* file, int line, const char* func)
    {
        g_asserts.push_back({expr, file, func, line});
    }

    // pjlib, an endpoint and the codec list; every hook cleared for the case and put back after it
    // (other cases in the same program, such as the Opus codec's, install theirs).
    class Pjmedia : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Saved before anything can fail, as TearDown writes these values back into pjmedia's
            // globals.
            m_savedRegHook = pjmedia_audio_codecs_reg_hook;
            m_savedExtOpHook = pjmedia_codec_ext_op_hook;
            pjmedia_audio_codecs_reg_hook = nullptr;
            pjmedia_codec_ext_op_hook = nullptr;
            ASSERT_EQ(pj_init(), PJ_SUCCESS);
            pj_log_set_log_func(&CollectPjLog);
            // The jitter buffer messages that FrameFetch counts are detailed ones, so the level is
            // set high enough to let them through.
            pj_log_set_level(5);
            {
                std::lock_guard<std::mutex> lock(g_logMutex);
                g_pjLines.clear();
            }
            g_calls = Calls();
            pj_caching_pool_init(&m_cp, &pj_pool_factory_default_policy, 0);
            // Without an ioqueue given, the endpoint makes its own together with one worker
            // thread, which receives the RTP packets while the test thread fetches frames.
            ASSERT_EQ(pjmedia_endpt_create(&m_cp.factory, nullptr, 1, &m_endpt), PJ_SUCCESS);
            g_factory.base.op = &g_factoryOp;
            g_factory.pool = pjmedia_endpt_create_pool(m_endpt, "testCodec", 1024, 1024);
        }
        // Takes things down in reverse order: the factory's pool and the endpoint both draw on the
        // caching pool, so that goes after them, and pjlib itself is shut down last.
        void TearDown() override
        {
            pjmedia_audio_codecs_reg_hook = m_savedRegHook;
            pjmedia_codec_ext_op_hook = m_savedExtOpHook;
            pj_assert_hook = nullptr;
            pj_pool_release(g_factory.pool);
            pjmedia_endpt_destroy(m_endpt);
            pj_caching_pool_destroy(&m_cp);
            pj_log_set_log_func(&pj_log_write);
            pj_shutdown();
        }

        std::vector<std::string> CodecIds()
        {
            pjmedia_codec_info info[64];
            // Goes in as the capacity of info and comes back as the number of codecs written.
            unsigned count = 64;
            EXPECT_EQ(pjmedia_codec_mgr_enum_codecs(pjmedia_endpt_get_codec_mgr(m_endpt), &count, info, nullptr),
                      PJ_SUCCESS);
            std::vector<std::string> ids;
            for (unsigned i = 0; i < count; ++i)
            {
                char id[64];
                pjmedia_codec_info_to_id(&info[i], id, sizeof(id));
                ids.push_back(id);
            }
            std::sort(ids.begin(), ids.end());
            return ids;
        }

        pj_caching_pool m_cp{};
        pjmedia_endpt* m_endpt = nullptr;
        decltype(pjmedia_audio_codecs_reg_hook) m_savedRegHook = nullptr;
        decltype(pjmedia_codec_ext_op_hook) m_savedExtOpHook = nullptr;
    };
}

TEST_F(Pjmedia, WithoutHooksTheBuiltInCodecsOnly)
{
    ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
    const std::vector<std::string> ids = CodecIds();
    for (const char* id : {"PCMU/8000/1", "PCMA/8000/1", "GSM/8000/1", "G722/16000/1", "speex/8000/1",
                           "speex/16000/1", "speex/32000/1", "L16/44100/1"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id << " in " << ::testing::PrintToString(ids);
    // A codec beyond the expected ones may be present, but opus, iLBC and the test codecs must not
    // be: the last would mean a hook left over from another test.
    for (const auto& id : ids)
    {
        EXPECT_EQ(id.find("opus"), std::string::npos) << id;
        EXPECT_EQ(id.find("iLBC"), std::string::npos) << id;
        EXPECT_EQ(id.find("TEST"), std::string::npos) << id;
    }
}

TEST_F(Pjmedia, RegistrationHookRunsAfterTheBuiltInsAndItsFailureIsTheResult)
{
    pjmedia_audio_codecs_reg_hook = &RegisterTestCodecs;
    ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
    EXPECT_EQ(g_regEndpt, m_endpt);
    const std::vector<std::string> ids = CodecIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "TESTX/8000/1"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "PCMU/8000/1"), ids.end());

    // The variant field the factory set survives registration.
    const pjmedia_codec_info* pInfo = nullptr;
    pj_str_t id = pj_str(const_cast<char*>("TESTX"));
    // One result is enough, so pInfo serves as an array of one. It then points at the codec
    // manager's own record, valid while the endpoint lives.
    unsigned count = 1;
    pjmedia_codec_info info[1];
    ASSERT_EQ(pjmedia_codec_mgr_find_codecs_by_id(pjmedia_endpt_get_codec_mgr(m_endpt), &id, &count, &pInfo, nullptr),
              PJ_SUCCESS);
    (void)info;
    EXPECT_EQ(pInfo->ext_info, 7u);
}

TEST_F(Pjmedia, RegistrationHookFailureAfterBuiltIns)
{
    // Makes the hook fail. The error must become the result of the whole call, while the codecs
    // registered before it remain usable.
    g_regResult = PJ_ENOTSUP;
    pjmedia_audio_codecs_reg_hook = &RegisterTestCodecs;
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_ENOTSUP);
    // The variable is global and SetUp does not touch it, so leaving the error here would break
    // later tests that register the test codecs.
    g_regResult = PJ_SUCCESS;
    const std::vector<std::string> ids = CodecIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "PCMU/8000/1"), ids.end());
}

TEST_F(Pjmedia, AssertHookReportsFailedArgumentChecks)
{
    // SetUp does not clear this list, so the test starts it empty itself.
    g_asserts.clear();
    // Not set: the check only returns its status.
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(nullptr, nullptr), PJ_EINVAL);
    EXPECT_TRUE(g_asserts.empty());
    pj_assert_hook = &OnAssert;
    EXPECT_EQ(pjmedia_codec_register_audio_codecs(nullptr, nullptr), PJ_EINVAL);
    ASSERT_EQ(g_asserts.size(), 1u);
    EXPECT_EQ(g_asserts[0].expr, "endpt");
    // Only the file name is compared, since the directory in front of it depends on how pjmedia
    // was built.
    EXPECT_THAT(g_asserts[0].file, HasSubstr("audio_codecs.c"));
    EXPECT_EQ(g_asserts[0].func, "pjmedia_codec_register_audio_codecs");
    EXPECT_GT(g_asserts[0].line, 0);
}

namespace
{
    // One combination for the stream test: whether the extension hook is installed, and whether
    // the chosen codec has a recover operation. hasRecover must agree with the codec name, as the
    // expected calls and log lines follow from it.
    struct FetchCase
    {
        const char* name;
        const char* codec;
        bool hook;
        bool hasRecover;
    };

    class FrameFetch : public Pjmedia, public ::testing::WithParamInterface<FetchCase>
    {
    };

    // Describes a single audio stream on loopback. Called twice with the same codec and payload
    // type, it gives the stream its local and its remote side.
    std::string Sdp(const char* codec, int pt, int port)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
               std::to_string(port) + " RTP/AVP " + std::to_string(pt) + "\r\na=rtpmap:" + std::to_string(pt) + " " +
               codec + "/8000\r\na=sendrecv\r\n";
    }

    // Builds a 12-byte RTP header by hand and adds a 2-byte payload. The value is copied in host
    // byte order because Decode reads it back the same way.
    void SendPacket(int fd, int port, std::uint16_t seq, std::uint32_t ts, std::int16_t value, int pt)
    {
        std::uint8_t pkt[14] = {0x80, static_cast<std::uint8_t>(pt), static_cast<std::uint8_t>(seq >> 8),
                                static_cast<std::uint8_t>(seq)};
        // Writes the timestamp with the high byte first, as RTP requires: 1160 becomes 00 00 04 88
        // in hex.
        for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
        pkt[8] = 0xAB;
        std::memcpy(pkt + 12, &value, 2);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, pkt, sizeof(pkt), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
}

// Sends ten frames' worth of speech with one packet lost, two swapped and one undecodable, lets
// the jitter buffer fill, then drains it on the test thread. Calls, samples and log lines must
// then match the path the parameters select.
TEST_P(FrameFetch, DecodeAndConcealmentSeeTheJitterBuffer)
{
    const FetchCase& c = GetParam();
    pjmedia_audio_codecs_reg_hook = &RegisterTestCodecs;
    ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_endpt, nullptr), PJ_SUCCESS);
    // Set before the stream is created, so the stream can find the extension for its codec.
    if (c.hook) pjmedia_codec_ext_op_hook = &Lookup;
    const int pt = c.codec[4] == 'X' ? 96 : 97;

    TestSupport::LoopbackSocket far(SOCK_DGRAM);
    const int farPort = far.BindLoopback();

    pjmedia_transport* transp = nullptr;
    int port = 0;
    // Tries even ports, as RTCP takes the odd one after each. The step also runs after the
    // successful try: a transport on 18602 leaves port at 18604, which the subtraction below takes
    // back.
    for (port = 18600; port < 18800 && !transp; port += 2)
        if (pjmedia_transport_udp_create3(m_endpt, pj_AF_INET(), "hookTest", nullptr, port, 0, &transp) != PJ_SUCCESS)
            transp = nullptr;
    ASSERT_NE(transp, nullptr);
    port -= 2;

    pj_pool_t* pool = pjmedia_endpt_create_pool(m_endpt, "hookStream", 4096, 1024);
    pjmedia_sdp_session* local = nullptr;
    pjmedia_sdp_session* remote = nullptr;
    std::string l = Sdp(c.codec, pt, port), r = Sdp(c.codec, pt, farPort);
    ASSERT_EQ(pjmedia_sdp_parse(pool, l.data(), l.size(), &local), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_parse(pool, r.data(), r.size(), &remote), PJ_SUCCESS);
    pjmedia_stream_info si;
    pj_bzero(&si, sizeof(si));
    ASSERT_EQ(pjmedia_stream_info_from_sdp(&si, pool, m_endpt, local, remote, 0), PJ_SUCCESS);
    // Keeps the jitter buffer from dropping frames to shorten its delay; the test needs all ten
    // slots to survive until they are fetched.
    si.jb_discard_algo = PJMEDIA_JB_DISCARD_NONE;
    // 40 ms at 20 ms a frame is the prefetch of two frames on which the log counts at the end
    // depend.
    si.jb_init = 40;
    si.jb_min_pre = 1;
    si.jb_max_pre = 10;
    pjmedia_stream* stream = nullptr;
    ASSERT_EQ(pjmedia_stream_create(m_endpt, pool, &si, transp, nullptr, &stream), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_transport_media_start(transp, pool, local, remote, 0), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_start(stream), PJ_SUCCESS);
    pjmedia_port* sport = nullptr;
    ASSERT_EQ(pjmedia_stream_get_port(stream, &sport), PJ_SUCCESS);

    std::int16_t samples[160];
    const auto fetch = [&] {
        // A pattern the test packets do not contain, so samples the stream failed to write can be
        // recognised afterwards.
        std::fill(samples, samples + 160, std::int16_t(0x7777));
        pjmedia_frame f{};
        f.buf = samples;
        f.size = sizeof(samples);
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        EXPECT_EQ(pjmedia_port_get_frame(sport, &f), PJ_SUCCESS);
        return f;
    };
    // Soft start, then two frames of a buffer that is still filling.
    for (int i = 0; i < 3; ++i) fetch();

    // 100..109 with 104 lost, 105 and 106 swapped, 103 failing to decode.
    const std::vector<int> order{100, 101, 102, 103, 106, 105, 107, 108, 109};
    for (int seq : order)
        SendPacket(far.Fd(), port, static_cast<std::uint16_t>(seq), 1000u + 160u * (seq - 100),
                   static_cast<std::int16_t>(seq == 103 ? c_failValue : seq), pt);
    // Every packet in the buffer; the lost one leaves its slot.
    pjmedia_rtcp_stat rtcpStat{};
    // Packets arrive on the endpoint's worker thread, so the test waits for the receive counter,
    // for 5 s at most, before it looks at the buffer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pjmedia_stream_get_stat(stream, &rtcpStat);
    } while (rtcpStat.rx.pkt < order.size() && std::chrono::steady_clock::now() < end);
    ASSERT_EQ(rtcpStat.rx.pkt, order.size());
    pjmedia_jb_state state{};
    pjmedia_stream_get_stat_jbuf(stream, &state);
    // Nine packets plus the empty slot of 104 make ten. Fetching earlier could meet a buffer
    // without the gap and change every count below.
    ASSERT_EQ(state.size, 10u);

    std::vector<int> values;
    bool failedFrameSilent = false;
    // Ten fetches empty the buffer; the four more let it run dry and start prefetching again,
    // which the last two log checks need.
    for (int i = 0; i < 14; ++i)
    {
        const pjmedia_frame f = fetch();
        if (f.type != PJMEDIA_FRAME_TYPE_AUDIO) continue;
        // With three values collected, this audio frame is the fourth, the place of packet 103. It
        // must be silent from first to last sample.
        if (samples[0] == 0 && samples[159] == 0 && values.size() == 3) failedFrameSilent = true;
        values.push_back(samples[0]);
    }

    if (c.hook)
    {
        // The jitter buffer's sequence counts codec frames (RTP timestamp / 160, as pjmedia
        // files them); the timestamps are the packets' own.
        const std::vector<std::pair<int, std::uint32_t>> expected{
            {6, 1000}, {7, 1160}, {8, 1320}, {9, 1480}, {11, 1800}, {12, 1960}, {13, 2120}, {14, 2280}, {15, 2440}};
        // Sequence 10 is missing because it belongs to the lost packet, whose timestamp would be
        // 1640. Packet 103 is present as {9, 1480} although it fails, and the swapped pair comes
        // out in order as 11 and 12.
        EXPECT_EQ(g_calls.extDecoded, expected);
        // With the extension in place the codec's own decode and recover must stay unused, or a
        // frame would be handled twice.
        EXPECT_EQ(g_calls.opDecode, 0);
        EXPECT_EQ(g_calls.opRecover, 0);
        EXPECT_NE(std::find(g_calls.extJbTypes.begin(), g_calls.extJbTypes.end(), PJMEDIA_JB_MISSING_FRAME),
                  g_calls.extJbTypes.end());
        // Concealment only where the codec itself could conceal.
        EXPECT_EQ(g_calls.extRecover > 0, c.hasRecover);
    }
    else
    {
        EXPECT_TRUE(g_calls.extDecoded.empty());
        // One decode for each packet received, the failing one included; the lost packet brings no
        // decode call.
        EXPECT_EQ(g_calls.opDecode, 9);
        EXPECT_EQ(g_calls.extRecover, 0);
        EXPECT_EQ(g_calls.opRecover > 0, c.hasRecover);
    }
    // Decoded values in sequence order; the failed frame is silence, not what the buffer held.
    ASSERT_GE(values.size(), 5u);
    EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + 3), (std::vector<int>{100, 101, 102}));
    EXPECT_TRUE(failedFrameSilent);
    // The fill pattern in a collected value would mean a frame was called audio without its
    // samples being written.
    EXPECT_EQ(std::count(values.begin(), values.end(), 0x7777), 0);

    // Only packet 104 is lost, so one line is due, and its wording tells whether the stream had a
    // way to conceal the gap.
    EXPECT_EQ(PjLinesWith(c.hasRecover ? "Frame lost, recovered!" : "Frame lost!"), 1u);
    EXPECT_EQ(PjLinesWith("codec decode() error"), 1u);
    // One line at the first frame of each run: prefetching at the start (two frames) and
    // again after the buffer ran empty at the end.
    EXPECT_EQ(PjLinesWith("Jitter buffer is bufferring (prefetch="), 2u) << AllPjLines();
    EXPECT_EQ(PjLinesWith("Jitter buffer empty (prefetch="), 1u) << AllPjLines();

    // The stream uses the transport and lives in the pool, so it goes first and the pool last.
    pjmedia_stream_destroy(stream);
    pjmedia_transport_close(transp);
    pj_pool_release(pool);
}

// Crosses the two codecs with the hook on and off. The names become part of the test names, so
// they have to stay unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Codecs, FrameFetch,
                         ::testing::Values(FetchCase{"ExtensionWithRecover", "TESTX", true, true},
                                           FetchCase{"ExtensionCodecWithoutRecover", "TESTY", true, false},
                                           FetchCase{"StockWithRecover", "TESTX", false, true},
                                           FetchCase{"StockWithoutRecover", "TESTY", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });
