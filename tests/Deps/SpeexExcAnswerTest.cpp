// pjmedia's narrowband speex guard reads the decoder's excitation through a libspeex request
// outside its public headers. An answer other than the one it knows (refused, as a build
// without the request does; the whole excitation frame, as older libspeex wrote it; values
// that are no RMS; fewer values) turns the guard off for the call: the call then plays
// libspeex's own decode, sample for sample, and nothing past the answer's room is written.
//
// This program stands in for libspeex's speex_decoder_ctl (its own definition wins over the
// shared library's), answering that one request as a given libspeex would and passing every
// other request on.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <pjlib.h>
#include <pjmedia-codec.h>
#include <pjmedia.h>

#include "Opus/SpeechLike.h"
#include "Support/LibSpeex.h"
#include "Support/PjEnv.h"
#include "Support/PjSpeexDecoder.h"

namespace
{
    constexpr int c_excRequest = 101;
    constexpr std::size_t c_oldAnswer = 160;    // older libspeex: the frame's excitation

    enum class Answer
    {
        Known,      // libspeex 1.2: the four subframes' RMS
        Refused,    // -1, writing nothing
        WholeFrame,
        NotFinite,
        Negative,
        TooFew,
    };

    Answer g_answer = Answer::Known;
    unsigned g_calls = 0;

    using CtlFn = int (*)(void*, int, void*);

    CtlFn RealCtl()
    {
        static CtlFn real = reinterpret_cast<CtlFn>(dlsym(RTLD_NEXT, "speex_decoder_ctl"));
        return real;
    }
}

extern "C" int speex_decoder_ctl(void* state, int request, void* ptr)
{
    if (request != c_excRequest || g_answer == Answer::Known) return RealCtl()(state, request, ptr);
    ++g_calls;
    float* out = static_cast<float*>(ptr);
    switch (g_answer)
    {
    case Answer::Refused: return -1;
    case Answer::WholeFrame: std::fill(out, out + c_oldAnswer, 300.0f); return 0;
    case Answer::NotFinite:
        std::fill(out, out + 4, std::numeric_limits<float>::quiet_NaN());
        return 0;
    case Answer::Negative: std::fill(out, out + 4, -5.0f); return 0;
    case Answer::TooFew: std::fill(out, out + 2, 300.0f); return 0;
    case Answer::Known: break;
    }
    return 0;
}

namespace
{
    class SpeexExcAnswer : public testing::TestWithParam<Answer>
    {
    protected:
        void SetUp() override
        {
            ASSERT_NE(RealCtl(), nullptr);
            ASSERT_NE(m_env.Endpt(), nullptr);
            ASSERT_EQ(pjmedia_codec_register_audio_codecs(m_env.Endpt(), nullptr), PJ_SUCCESS);
        }
        void TearDown() override { g_answer = Answer::Known; }

        TestSupport::PjEnv m_env{"speexExc"};
    };

    // A tone the decoder runs off on after a loss, and loud speech at 5 % loss: the guard would
    // change both.
    TEST_P(SpeexExcAnswer, UnknownAnswerPlaysLibspeexAlone)
    {
        constexpr unsigned c_rate = 8000;
        std::vector<std::pair<TestSupport::SpeexPackets, std::vector<bool>>> calls;
        {
            const auto packets = TestSupport::SpeexEncode({}, TestSupport::Tone(c_rate, 1000.0, c_rate * 5, 3000.0));
            std::vector<bool> lost(packets.size(), false);
            lost[100] = true;
            calls.emplace_back(packets, lost);
        }
        {
            auto speech = TestSupport::SpeechLike(c_rate, 5.0, 12);
            for (auto& v : speech) v = static_cast<short>(std::clamp(v * 8, -32000, 32000));
            const auto packets = TestSupport::SpeexEncode({}, speech);
            std::vector<bool> lost(packets.size(), false);
            for (std::size_t i = 25; i < lost.size(); i += 20) lost[i] = true;
            calls.emplace_back(packets, lost);
        }
        for (const auto& [packets, lost] : calls)
        {
            const auto alone = TestSupport::SpeexDecodeAlone(SPEEX_MODEID_NB, packets, lost);
            g_answer = Answer::Known;
            TestSupport::PjSpeexDecoder known(m_env.Endpt(), m_env.Pool(), c_rate);
            ASSERT_TRUE(known.Ok());
            // The guard acts on these calls when it knows the answer...
            ASSERT_NE(known.Decode(packets, lost), alone);

            g_answer = GetParam();
            g_calls = 0;
            TestSupport::PjSpeexDecoder unknown(m_env.Endpt(), m_env.Pool(), c_rate);
            ASSERT_TRUE(unknown.Ok());
            const auto played = unknown.Decode(packets, lost);
            g_answer = Answer::Known;
            // ...and asked once, it stays off.
            EXPECT_EQ(g_calls, 1u);
            EXPECT_EQ(played, alone);
        }
    }

    INSTANTIATE_TEST_SUITE_P(Answers, SpeexExcAnswer,
                             testing::Values(Answer::Refused, Answer::WholeFrame, Answer::NotFinite, Answer::Negative,
                                             Answer::TooFew),
                             [](const testing::TestParamInfo<Answer>& i) {
                                 switch (i.param)
                                 {
                                 case Answer::Refused: return "Refused";
                                 case Answer::WholeFrame: return "WholeFrame";
                                 case Answer::NotFinite: return "NotFinite";
                                 case Answer::Negative: return "Negative";
                                 case Answer::TooFew: return "TooFew";
                                 case Answer::Known: break;
                                 }
                                 return "Known";
                             });
}
