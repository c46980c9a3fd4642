#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CvDsp/RealTimeDtmfDetector.h"
#include "DtmfSignals.h"
#include "Support/ProgramName.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

using namespace DtmfTest;
using CvDsp::RealTimeDtmfDetector;

namespace
{
    // Message threads need the delayed initialisers.
    ::testing::Environment* const g_env =
        ::testing::AddGlobalTestEnvironment(new TestSupport::ProgramNameEnvironment(true));

    Utils::ByteArray Bytes(const Samples& s, unsigned extra = 0)
    {
        Utils::ByteArray b(s.data(), static_cast<unsigned>(s.size() * 2));
        for (unsigned i = 0; i < extra; ++i) b.Append("\x7f", 1, true);
        return b;
    }

    // Detectors living on their own message thread; the announced keys are collected there.
    class RealTimeDtmf : public ::testing::Test
    {
    protected:
        RealTimeDtmf() : m_thread("DtmfTest", Platform::NormalPriority, true) {}

        ~RealTimeDtmf() override
        {
            iCore::MsgThreadFnBlocked(m_thread, [this] {
                m_handles.clear();
                m_detectors.clear();
            });
            m_thread.Stop();
        }

        RealTimeDtmfDetector& Make(bool special, const std::string& tag)
        {
            iCore::MsgThreadFnBlocked(m_thread, [&] {
                m_detectors.push_back(std::make_unique<RealTimeDtmfDetector>(m_thread, 8000u, special));
                m_handles.push_back(m_detectors.back()->m_keys.CreateHandle([this, tag](std::string keys) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_seen += tag + keys;
                }));
            });
            return *m_detectors.back();
        }

        // Waits (bounded) until every message posted so far has run, then returns the keys.
        std::string Seen()
        {
            iCore::MsgThreadFnBlocked(m_thread, [] {});
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_seen;
        }

        std::string SeenAfter(const std::function<void()>& onThread)
        {
            iCore::MsgThreadFnBlocked(m_thread, onThread);
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_seen;
        }

        iCore::MsgThread m_thread;
        std::vector<std::unique_ptr<RealTimeDtmfDetector>> m_detectors;
        std::vector<Utils::NotificationHandle> m_handles;
        std::mutex m_mutex;
        std::string m_seen;
    };
}

TEST_F(RealTimeDtmf, FramesPostedFromAnotherThreadAreAnalysedInOrder)
{
    RealTimeDtmfDetector& det = Make(false, "");
    // Each key in its own 20 ms frames, silence between keys; posted back to back.
    const std::string keys = "159D*0";
    for (char k : keys)
    {
        Samples s = Generated(std::string(1, k), false, -28, 100, 60);
        for (std::size_t pos = 0; pos < s.size(); pos += 160)
            det.ProcessAsync(Bytes(Samples(s.begin() + long(pos), s.begin() + long(std::min(s.size(), pos + 160)))));
    }
    det.ProcessAsync(Utils::ByteArray(0u, 0));
    EXPECT_EQ(Seen(), keys);
}

TEST_F(RealTimeDtmf, TrailingOddByteIsIgnoredAndEmptyFramesChangeNothing)
{
    RealTimeDtmfDetector& det = Make(false, "");
    const Samples s = Generated("7", false);
    for (std::size_t pos = 0; pos + 160 <= s.size(); pos += 160)
    {
        // 321 bytes: 160 samples and one stray byte that must not shift the next frame.
        det.ProcessAsync(Bytes(Samples(s.begin() + long(pos), s.begin() + long(pos + 160)), 1));
        det.ProcessAsync(Utils::ByteArray(0u, 0));
    }
    EXPECT_EQ(Seen(), "7");
}

TEST_F(RealTimeDtmf, KeyIsAnnouncedWhileTheFrameWithItsSecondBlockIsProcessed)
{
    RealTimeDtmfDetector& det = Make(false, "");
    const Samples tone = Tone(770, 1336, 7212, 7212, 400);
    // Samples 0..149, then 150..399: the second block ends at sample 203, in the second frame.
    EXPECT_EQ(SeenAfter([&] { det.Process(Bytes(Samples(tone.begin(), tone.begin() + 150))); }), "");
    EXPECT_EQ(SeenAfter([&] { det.Process(Bytes(Samples(tone.begin() + 150, tone.end()))); }), "5");
    EXPECT_EQ(SeenAfter([&] { det.Process(Bytes(Silence(400))); }), "5");
}

TEST_F(RealTimeDtmf, EachGridAnnouncesOnlyItsOwnKeys)
{
    RealTimeDtmfDetector& standard = Make(false, "D");
    RealTimeDtmfDetector& special = Make(true, "M");
    Samples s = Generated("12", false);
    Append(s, Generated("3", true));
    Append(s, Generated("4", false));
    for (std::size_t pos = 0; pos < s.size(); pos += 160)
    {
        const Utils::ByteArray frame =
            Bytes(Samples(s.begin() + long(pos), s.begin() + long(std::min(s.size(), pos + 160))));
        standard.ProcessAsync(frame);
        special.ProcessAsync(frame);
    }
    EXPECT_EQ(Seen(), "D1D2M3D4");
}

TEST_F(RealTimeDtmf, FramesStillQueuedAtDestructionAreDropped)
{
    RealTimeDtmfDetector& det = Make(false, "");
    const Utils::ByteArray frame = Bytes(Tone(697, 1209, 7212, 7212, 160));
    // The thread is kept busy so that frames are still queued when the detector goes.
    iCore::MsgThreadFn(m_thread, [] { ::usleep(50 * 1000); });
    for (int i = 0; i < 200; ++i) det.ProcessAsync(frame);
    iCore::MsgThreadFn(m_thread, [this] {
        m_handles.clear();
        m_detectors.clear();
    });
    // Whatever ran before the destruction saw one long key; nothing runs after it.
    const std::string seen = Seen();
    EXPECT_TRUE(seen.empty() || seen == "1") << seen;
}
