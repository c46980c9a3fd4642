/*
 * Checks how the log root hands records to its outputs, called directions, and how these are
 * replaced at run time. A record passes through the formatter and device of each direction; one
 * logged from inside a device waits until the current record is written. ChangeDirections applies
 * a callback's edits as a whole or not at all. The tests share one process-wide root, so they
 * install their outputs through ScopedDirections and filter or clear the records that setup itself
 * produces.
 */
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/Output/LogCoutOutputV2.h"
#include "Support/EssDeath.h"

using namespace CvLogV2;
using namespace CvLogTest;

namespace
{
    const LegacyTags& T() { return LegacyTags::Instance(); }

    // Skips four separators (time, thread, path and tag) and returns the rest, which may itself
    // contain "|". The line must have at least these four: "t|m| [R] | [LogInfo] |x" gives "x".
    std::wstring Data(const std::wstring& csv)
    {
        std::size_t pos = 0;
        for (int i = 0; i < 4; ++i) pos = csv.find(L'|', pos) + 1;
        return csv.substr(pos);
    }
}

TEST(CvLogRoot, EmptyDirectionsWriteNothing)
{
    // With no directions at all, logging must simply return.
    ScopedDirections dirs([](LogDirections&) {});
    Log log(GetRootLog(), "Empty");
    log.Add(T().Important, "nowhere");
    EXPECT_TRUE(GetLogRoot().Directions().Empty());
}

TEST(CvLogRoot, RecordFromInsideAnOutputIsQueued)
{
    std::shared_ptr<MemDevice> first, second;
    Log log(GetRootLog(), "Recur");
    log.SetLevel(LevelMask(16), true);
    ScopedDirections dirs([&](LogDirections& d) {
        first = MemDirection(d, "first");
        second = MemDirection(d, "second");
    });
    bool once = true;
    first->onWrite = [&](const std::wstring& text) {
        if (once && text.find(L"outer") != std::wstring::npos)
        {
            // Cleared before the nested call, so that the callback cannot log a second time.
            once = false;
            log.Add(T().Info, "inner {}", 1);
            // Not yet written: it waits for the current record.
            EXPECT_EQ(Containing(first->texts, L"inner").size(), 0u);
        }
    };
    // Installing the directions has already written a header and perhaps other records; the counts
    // below are for the two calls alone.
    first->texts.clear();
    second->texts.clear();
    log.Add(T().Info, "outer");
    for (const auto& dev : {first, second})
    {
        ASSERT_EQ(dev->texts.size(), 2u);
        EXPECT_EQ(Data(dev->texts[0]), L"outer");
        // The second device also gets "outer" first, although "inner" was logged before its turn
        // came. The suffix marks a record that had to wait.
        EXPECT_EQ(Data(dev->texts[1]), L"inner 1 [CvLog recursive call]");
    }
}

TEST(CvLogRoot, RecursionLimitIsFatal)
{
    // Each nested record triggers the next one when it is written, so a single outer call causes a
    // chain of the given length.
    auto run = [](int nested) {
        Log log(GetRootLog(), "RecurLimit");
        log.SetLevel(LevelMask(16), true);
        std::shared_ptr<MemDevice> dev;
        ScopedDirections dirs([&](LogDirections& d) { dev = MemDirection(d); });
        int count = 0;
        dev->onWrite = [&](const std::wstring&) {
            if (count < nested) log.Add(T().Info, "nested {}", ++count);
        };
        log.Add(T().Info, "start");
        // The callback refers to count, which is destroyed before dirs. Dropping it here keeps any
        // later write from touching a dead variable.
        dev->onWrite = nullptr;
        return Containing(dev->texts, L"nested").size();
    };
    // 32 records written from outputs within one call are fine...
    EXPECT_EQ(run(32), 32u);
    // ...the 33rd is written, then the process ends.
    EXPECT_ESS_ASSERT(run(33), "maxCounter > 0");
}

TEST(CvLogRoot, ExceptionInOutputDoesNotLeaveWritingMode)
{
    Log log(GetRootLog(), "Throw");
    log.SetLevel(LevelMask(16), true);
    std::shared_ptr<MemDevice> dev;
    ScopedDirections dirs([&](LogDirections& d) { dev = MemDirection(d); });
    dev->onWrite = [](const std::wstring& text) {
        if (text.find(L"boom") != std::wstring::npos) throw std::runtime_error("device failed");
    };
    // The exception reaches the caller of Add. If the root still believed it was writing, the next
    // record would be queued as a recursive call instead of appearing at once and without the
    // suffix.
    EXPECT_THROW(log.Add(T().Info, "boom"), std::runtime_error);
    dev->texts.clear();
    log.Add(T().Info, "after");
    ASSERT_EQ(dev->texts.size(), 1u);
    EXPECT_EQ(Data(dev->texts[0]), L"after");
}

TEST(CvLogRoot, ChangeDirectionsHeadersAndDescription)
{
    auto fileLike = std::make_shared<MemDevice>();
    std::shared_ptr<MemDevice> added;
    ScopedDirections dirs([&](LogDirections& d) { d.Add("file", CreateCsvFormatter(), fileLike); });
    // The header and one more record.
    ASSERT_EQ(fileLike->texts.size(), 2u);
    EXPECT_EQ(fileLike->texts[0], L"time|thread|path|tag|data");

    fileLike->texts.clear();
    GetLogRoot().ChangeDirections([&](LogDirections& d) {
        AddCoutDirection(d);
        added = MemDirection(d, "mem2");
    });
    // The kept device gets no second header; the new one gets its header first.
    EXPECT_EQ(Containing(fileLike->texts, L"time|thread|path|tag|data").size(), 0u);
    ASSERT_FALSE(added->texts.empty());
    EXPECT_EQ(added->texts[0], L"time|thread|path|tag|data");
    auto sw = Containing(fileLike->texts, L"Log directins switch");
    ASSERT_EQ(sw.size(), 1u);
    // Directions are listed in the order they were added, each on a continued line of the same
    // record.
    EXPECT_NE(sw[0].find(L"after:\n||||id 'file'; formatter CsvFormatter; device MemDevice\n||||"
                         L"id 'cout'; formatter QuickFormatter; device LogCoutOutput\n||||"
                         L"id 'mem2'; formatter CsvFormatter; device MemDevice"),
              std::wstring::npos)
        << Narrow(sw[0]);
}

TEST(CvLogRoot, ChangeDirectionsThatThrowsChangesNothing)
{
    std::shared_ptr<MemDevice> mem;
    ScopedDirections dirs([&](LogDirections& d) { mem = MemDirection(d); });
    // The callback empties the set before it throws, so "mem" survives only if the edits were made
    // on something other than the live set.
    EXPECT_THROW(GetLogRoot().ChangeDirections([](LogDirections& d) {
        d.Clear();
        throw std::runtime_error("x");
    }),
                 std::runtime_error);
    EXPECT_NE(GetLogRoot().Directions().Find("mem"), nullptr);
}

// An output that a direction change drops is destroyed once the root's lock is free: its
// own thread may log while it stops (seen here as another thread taking the lock).
TEST(CvLogRoot, DroppedOutputIsDestroyedOutsideTheRootLock)
{
    struct Stopping : DevNull
    {
        explicit Stopping(int& freeAtDestruction) : m_free(freeAtDestruction) {}
        ~Stopping() override
        {
            // The probe needs another thread: the one running the destructor might hold the lock
            // itself, and try_lock from the owner would not give a usable answer. Joining keeps
            // the object alive until the result is stored.
            std::thread([this] {
                auto& mutex = GetLogRoot().GetMutex();
                m_free = mutex.try_lock() ? 1 : 0;
                if (m_free) mutex.unlock();
            }).join();
        }
        // Refers to a variable of the test, because the result is read after this object is gone.
        int& m_free;
    };
    struct Case
    {
        const char* what;
        bool throws;
    };
    for (const Case c : {Case{"replaced", false}, Case{"added by a change that throws", true}})
    {
        SCOPED_TRACE(c.what);
        // -1 means the destructor never ran, 0 that the lock was held, 1 that it was free.
        int freeAtDestruction = -1;
        ScopedDirections dirs([](LogDirections& d) { MemDirection(d); });
        if (c.throws)
        {
            EXPECT_THROW(GetLogRoot().ChangeDirections([&](LogDirections& d) {
                // The set holds the sole reference to the output, so abandoning the change
                // destroys it.
                d.Add("stopping", CreateCsvFormatter(), std::make_shared<Stopping>(freeAtDestruction));
                throw std::runtime_error("x");
            }),
                         std::runtime_error);
        }
        else
        {
            GetLogRoot().ChangeDirections([&](LogDirections& d) {
                d.Add("stopping", CreateCsvFormatter(), std::make_shared<Stopping>(freeAtDestruction));
            });
            // Drops the last reference to the output that the previous change installed.
            GetLogRoot().ChangeDirections([](LogDirections& d) { d.Clear(); });
        }
        EXPECT_EQ(freeAtDestruction, 1);
    }
}

TEST(CvLogRoot, InvalidDirectionsAreFatal)
{
    // A set of its own, never given to the root. An empty id fails the validity check, and an id
    // may occur just once.
    LogDirections d;
    EXPECT_ESS_ASSERT(d.Add("", CreateCsvFormatter(), std::make_shared<DevNull>()), "dir.Valid()");
    d.Add("file", CreateCsvFormatter(), std::make_shared<DevNull>());
    EXPECT_ESS_FATAL(d.Add("file", CreateCsvFormatter(), std::make_shared<DevNull>()), "Dublicate direction: file");
}

TEST(CvLogRoot, BadLevelOptionsKeepThePreviousMapper)
{
    std::shared_ptr<MemDevice> mem;
    ScopedDirections dirs([&](LogDirections& d) { mem = MemDirection(d); });
    ASSERT_TRUE(GetLogRoot().SetLevelOptions("R = 3; R.Keep = 1"));
    EXPECT_FALSE(GetLogRoot().SetLevelOptions("R.Keep = x"));
    auto hits = Containing(mem->texts, L"Failed to set log level options 'R.Keep = x'; exception:");
    ASSERT_EQ(hits.size(), 1u);
    // Created after the failed call, so its mask of 0x3 shows that the earlier "R.Keep = 1" still
    // applies to new nodes.
    Log keep(GetRootLog(), "Keep");
    EXPECT_EQ(keep.Node().Mask(), 0x3u);
    // One announcement, from the call that succeeded; the rejected options must not announce
    // anything.
    EXPECT_EQ(Containing(mem->texts, L"New log levels set:\n||||R = Info]\n||||R.Keep = Error]").size(), 1u);
}
