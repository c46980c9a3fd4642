/*
 * Lets eight threads write 4000 records each through one Log into one file, then reads the file
 * back. The writing happens inside a block, so the threads are joined and the test's directions
 * are replaced before the file is read. The first pass checks that each record's line is whole and
 * unique, and the second that each thread's numbers rise without a gap.
 */
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/Output/LogFileOutputV2.h"
#include "Support/TempDir.h"

using namespace CvLogV2;
using namespace CvLogTest;
namespace fs = boost::filesystem;

TEST(CvLogThreads, ManyThreadsLoseAndInterleaveNothing)
{
    const int c_threads = 8;
    const int c_records = 4000;
    TestSupport::TempDir dir;
    std::string path;
    Log log(GetRootLog(), "Threads");
    log.SetLevel(LevelMask(16), true);
    {
        ScopedDirections dirs([&](LogDirections& d) {
            LogFileOutputInfo f = CreateLogFileOutput(dir.Path().wstring());
            path = fs::path(f.m_fileName).string();
            d.Add("file", CreateCsvFormatter(), f.m_device);
        });
        const std::string payload(150, 'x');
        // Holds the threads in a yield loop until all have been created, so that their writes
        // overlap instead of running one thread after another.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < c_threads; ++t)
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < c_records; ++i)
                    log.Add(LegacyTags::Instance().Info, "t{} i{} {} end", t, i, payload);
            });
        go = true;
        for (auto& th : threads) th.join();
    }

    std::string text = ReadFile(path);
    ASSERT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
    std::regex line("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d\\d/\\d\\d\\|\\d+\\| \\[R\\.Threads\\] \\| \\[Info\\] \\|"
                    "t(\\d+) i(\\d+) x{150} end");
    std::set<std::pair<int, int>> seen;
    // Skips the three bytes of the byte order mark checked above.
    std::size_t pos = 3, records = 0;
    while (pos < text.size())
    {
        std::size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "last line not ended";
        std::string l = text.substr(pos, end - pos);
        pos = end + 2;
        // Passes over the CSV header and lines from other nodes, which the pattern would not
        // match.
        if (l.find("[R.Threads]") == std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << "damaged line: " << l;
        ASSERT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << "duplicate: " << l;
        ++records;
    }
    EXPECT_EQ(records, static_cast<std::size_t>(c_threads * c_records));
    // Each thread's records are in its own order.
    int lastI[c_threads];
    std::fill(std::begin(lastI), std::end(lastI), -1);
    pos = 3;
    std::regex ti("\\|t(\\d+) i(\\d+) ");
    for (std::sregex_iterator it(text.begin(), text.end(), ti), e; it != e; ++it)
    {
        int t = std::stoi((*it)[1]), i = std::stoi((*it)[2]);
        // Starting from -1, the first record expected of a thread is i0.
        EXPECT_EQ(i, lastI[t] + 1);
        lastI[t] = i;
    }
}
