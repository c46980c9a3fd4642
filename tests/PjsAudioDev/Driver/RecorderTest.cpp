/*
 * Checks the call recorder through the files it leaves: their names, their sizes, which taps a
 * mode records, their permissions, and what becomes of frames when the folder can't be used or the
 * queue is full. Frames go into a RecorderHost, which passes them to a RecorderThread's bounded
 * queue to be written there. The host is declared after the thread it uses, so it is destroyed
 * first. Tests that look at the results do so after the block holding both has ended, when the WAV
 * files are finished. Files lists a folder and WaveSamples checks a file's header and gives its
 * length.
 */
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "DriverTestEnv.h"
#include "PjsAudioDev/Recorder.h"
#include "Support/TempDir.h"

using namespace PjsAudioDev;

namespace
{
    std::vector<std::string> Files(const boost::filesystem::path& dir)
    {
        std::vector<std::string> res;
        // A folder that was never made gives the same empty list as an empty one;
        // directory_iterator would throw on it.
        if (!boost::filesystem::exists(dir)) return res;
        for (const auto& e : boost::filesystem::directory_iterator(dir)) res.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes the result repeatable.
        std::sort(res.begin(), res.end());
        return res;
    }

    // RIFF sizes that agree with the file and a data size of samples * 2.
    std::uint32_t Le32(const std::string& s, std::size_t at)
    {
        // Going through uint8_t first keeps a byte of 0x80 or more from being sign-extended over
        // the higher ones. Bytes 40 01 00 00 (hex) give 0x140 = 320, the data size of one
        // 160-sample frame.
        return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
    }

    // Gives the file's count of 16-bit samples, taken from the header. The checks are EXPECT
    // because ASSERT can't be used in a function that returns a value.
    std::uint32_t WaveSamples(const boost::filesystem::path& file)
    {
        std::ifstream f(file.string(), std::ios::binary);
        const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_GE(s.size(), 44u);
        EXPECT_EQ(s.substr(0, 4), "RIFF");
        EXPECT_EQ(s.substr(8, 4), "WAVE");
        EXPECT_EQ(Le32(s, 4), s.size() - 8);
        const std::size_t data = s.find("data");
        EXPECT_NE(data, std::string::npos);
        const std::uint32_t bytes = Le32(s, data + 4);
        // The data chunk must be the last: its 8 header bytes and its content end exactly at the
        // end of the file.
        EXPECT_EQ(data + 8 + bytes, s.size());
        return bytes / 2;
    }
}

TEST(Recorder, FileNames)
{
    // The index is padded to two digits but not cut: 5 gives 05, while -1 and 123 stay as they
    // are.
    EXPECT_EQ(RecFileName(5, MicOut, rmCallAec, 0, "T"), "i05_MicOut_cx_pt0_T.wav");
    EXPECT_EQ(RecFileName(-1, SpkInp, rmNoCall, 12, "T"), "i-1_SpkInp_px_pt12_T.wav");
    EXPECT_EQ(RecFileName(123, SpkOut, rmCallNoAec, 1, "T"), "i123_SpkOut_c2_pt1_T.wav");
}

TEST(Recorder, PartsAfterResetsHoldTheirFramesInValidFiles)
{
    DrvTest::Harness h;
    TestSupport::TempDir tmp;
    const boost::filesystem::path dir = tmp.Path() / "rec";
    CvLogV2::Log log(CvLogV2::GetRootLog(), "RecTest");
    std::vector<short> samples(160, 3);
    SampleFrame frame(samples.data(), 160);
    std::string stamp;
    {
        RecorderThread thread;
        RecorderHost host(thread, log, dir.wstring(), rmCallAec, 7, 16000);
        stamp = host.Timestamp();
        for (int i = 0; i < 3; ++i) host.Write(MicOut, frame);
        host.NewPart();
        host.Write(MicOut, frame);
        host.NewPart();
        host.Write(SpkInp, frame);
    }
    const auto files = Files(dir);
    // A tap gets a file in a part even if nothing was written to it, hence 4 * 3 = 12.
    ASSERT_EQ(files.size(), 12u);   // four taps, three parts
    EXPECT_EQ(WaveSamples(dir / ("i07_MicOut_cx_pt0_" + stamp + ".wav")), 3u * 160);
    EXPECT_EQ(WaveSamples(dir / ("i07_MicOut_cx_pt1_" + stamp + ".wav")), 160u);
    // No MicOut frame followed the second NewPart, so this is a valid WAV file with an empty data
    // chunk.
    EXPECT_EQ(WaveSamples(dir / ("i07_MicOut_cx_pt2_" + stamp + ".wav")), 0u);
    EXPECT_EQ(WaveSamples(dir / ("i07_SpkInp_cx_pt2_" + stamp + ".wav")), 160u);
}

TEST(Recorder, NoCallModeRecordsThePlayedFramesOnly)
{
    TestSupport::TempDir tmp;
    CvLogV2::Log log(CvLogV2::GetRootLog(), "RecTest");
    std::vector<short> samples(160, 3);
    SampleFrame frame(samples.data(), 160);
    {
        RecorderThread thread;
        RecorderHost host(thread, log, tmp.Path().wstring(), rmNoCall, -1, 16000);
        host.Write(MicOut, frame);
        host.Write(SpkInp, frame);
    }
    const auto files = Files(tmp.Path());
    ASSERT_EQ(files.size(), 1u);
    // Compares up to the p of "pt0", leaving out the part number and the timestamp.
    EXPECT_EQ(files[0].substr(0, 15), "i-1_SpkInp_px_p");
}

// Recordings hold what was said: their folder is ours alone and they are 0600; a folder
// somebody else could have placed (here a link) takes none, and nothing goes where it leads.
TEST(Recorder, RecordingsArePrivateAndNeverFollowALink)
{
    namespace fs = boost::filesystem;
    DrvTest::Harness h;
    TestSupport::TempDir tmp;
    CvLogV2::Log log(CvLogV2::GetRootLog(), "RecTest");
    std::vector<short> samples(160, 3);
    SampleFrame frame(samples.data(), 160);

    const fs::path data = tmp.Path() / "data";
    fs::create_directories(data);
    const std::wstring folder = GetDebugCallsFolder(data);
    // Only the parent was created above, so GetDebugCallsFolder itself makes DebugCalls.
    ASSERT_EQ((data / "DebugCalls").wstring(), folder);
    EXPECT_EQ(0700, fs::status(folder).permissions() & 0777);
    {
        RecorderThread thread;
        RecorderHost host(thread, log, folder, rmNoCall, 1, 16000);
        host.Write(SpkInp, frame);
    }
    const auto files = Files(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(0600, fs::status(fs::path(folder) / files[0]).permissions() & 0777);

    const fs::path planted = tmp.Path() / "planted";
    fs::create_directories(planted / "elsewhere");
    fs::create_directory_symlink(planted / "elsewhere", planted / "DebugCalls");
    EXPECT_EQ(L"", GetDebugCallsFolder(planted));
    EXPECT_EQ(L"", GetDebugCallsFolder(fs::path()));
    {
        RecorderThread thread;
        // The empty name is what GetDebugCallsFolder returns for a folder it refuses; the host
        // takes it as recording turned off.
        RecorderHost host(thread, log, L"", rmNoCall, 1, 16000);
        EXPECT_TRUE(host.Disabled());
    }
    EXPECT_TRUE(Files(planted / "elsewhere").empty());
}

TEST(Recorder, UnopenableFolderTurnsRecordingOffWithOneLine)
{
    DrvTest::Harness h;
    TestSupport::TempDir tmp;
    // A regular file as the parent: no folder can be made below it, whatever the user's rights,
    // root's included.
    const boost::filesystem::path blocker = tmp.Path() / "file";
    std::ofstream(blocker.string()) << "x";
    CvLogV2::Log log(CvLogV2::GetRootLog(), "RecTest");
    log.SetLevel(0xFFFF, true);
    std::vector<short> samples(160, 3);
    SampleFrame frame(samples.data(), 160);
    {
        RecorderThread thread;
        RecorderHost host(thread, log, (blocker / "sub").wstring(), rmCallAec, 1, 16000);
        EXPECT_TRUE(host.Disabled());
        // Neither further frames nor a new part may try the folder again and log a second line.
        host.Write(MicOut, frame);
        host.NewPart();
        host.Write(MicOut, frame);
    }
    EXPECT_EQ(h.Lines(L"Recording is off: can't open WAV files").size(), 1u);
}

TEST(Recorder, FullQueueDropsAndCountsWithoutWaiting)
{
    TestSupport::TempDir tmp;
    CvLogV2::Log log(CvLogV2::GetRootLog(), "RecTest");
    std::vector<short> samples(160, 3);
    SampleFrame frame(samples.data(), 160);
    RecorderThread thread(4);
    {
        RecorderHost host(thread, log, tmp.Path().wstring(), rmCallNoAec, 1, 16000);
        // The recorder thread is held busy: the writer must not wait for it.
        std::promise<void> release;
        std::promise<void> busy;
        std::shared_future<void> released = release.get_future().share();
        thread.Post([released, &busy] {
            busy.set_value();
            // The bound keeps the test from hanging: if Write did wait for room, the thread would
            // go on after 10 s.
            released.wait_for(std::chrono::seconds(10));
        });
        // The task must have left the queue before the writes start; still waiting there, it would
        // take one of the 4 places and the count of drops would be 7.
        ASSERT_EQ(busy.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        for (int i = 0; i < 10; ++i) host.Write(MicOut, frame);
        // With the thread held, the first 4 frames fill the queue and the other 6 are dropped.
        EXPECT_EQ(host.Dropped(), 10 - 4);
        // Lets the thread go on before the host is destroyed at the end of the block.
        release.set_value();
    }
}
