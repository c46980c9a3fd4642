// Loads the plug-in into a fresh process and plays the client through one scenario. The
// plug-in's start-up runs once per process, so every scenario gets a process of its own.
//
//   PelloryScenario <scenario> <path of libPellory.so> <user data folder>
//
// A scenario named "ex-<name>" runs <name> through the extended entry and table.
//
// Prints "[host] FAIL ..." for each failed check and "[host] scenario passed" at the end;
// the exit code is 0 only when every check held.

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHost.h"

namespace
{
    using VcTestHost::ChannelHost;
    using VcTestHost::Counters;
    using Bytes = std::vector<std::uint8_t>;

    int g_failures = 0;

#define HOST_CHECK(cond)                                                                         \
    do                                                                                           \
    {                                                                                            \
        if (!(cond))                                                                             \
        {                                                                                        \
            std::cout << "[host] FAIL line " << __LINE__ << ": " #cond << std::endl;             \
            ++g_failures;                                                                        \
        }                                                                                        \
    } while (0)

    struct Context
    {
        ChannelHost& host;
        CHANNEL_ENTRY_POINTS table;
        CHANNEL_ENTRY_POINTS_EX tableEx;
        bool extended;

        // The scenario's entry: classic or extended, each with its own table.
        VC_BOOL Enter() { return extended ? host.CallEntryEx(&tableEx, host.InitHandle()) : host.CallEntry(&table); }
    };

    void InvalidTables(Context& c)
    {
        HOST_CHECK(c.host.CallEntry(nullptr) == VC_FALSE);
        using Field = void (*)(CHANNEL_ENTRY_POINTS&);
        const Field nulls[] = {
            [](CHANNEL_ENTRY_POINTS& t) { t.pVirtualChannelInit = nullptr; },
            [](CHANNEL_ENTRY_POINTS& t) { t.pVirtualChannelOpen = nullptr; },
            [](CHANNEL_ENTRY_POINTS& t) { t.pVirtualChannelClose = nullptr; },
            [](CHANNEL_ENTRY_POINTS& t) { t.pVirtualChannelWrite = nullptr; },
        };
        for (Field f : nulls)
        {
            CHANNEL_ENTRY_POINTS t = c.table;
            f(t);
            HOST_CHECK(c.host.CallEntry(&t) == VC_FALSE);
        }
        HOST_CHECK(c.host.InitCalls() == 0);
    }

    void InvalidExtendedTables(Context& c)
    {
        HOST_CHECK(c.host.CallEntryEx(nullptr, c.host.InitHandle()) == VC_FALSE);
        HOST_CHECK(c.host.CallEntryEx(&c.tableEx, nullptr) == VC_FALSE);
        using Field = void (*)(CHANNEL_ENTRY_POINTS_EX&);
        const Field nulls[] = {
            [](CHANNEL_ENTRY_POINTS_EX& t) { t.pVirtualChannelInitEx = nullptr; },
            [](CHANNEL_ENTRY_POINTS_EX& t) { t.pVirtualChannelOpenEx = nullptr; },
            [](CHANNEL_ENTRY_POINTS_EX& t) { t.pVirtualChannelCloseEx = nullptr; },
            [](CHANNEL_ENTRY_POINTS_EX& t) { t.pVirtualChannelWriteEx = nullptr; },
        };
        for (Field f : nulls)
        {
            CHANNEL_ENTRY_POINTS_EX t = c.tableEx;
            f(t);
            HOST_CHECK(c.host.CallEntryEx(&t, c.host.InitHandle()) == VC_FALSE);
        }
        HOST_CHECK(c.host.InitCalls() == 0);
    }

    // A registration the client refused leaves the extended entry free for another try; one it
    // accepted binds the plug-in to that client's table and init handle for good.
    void ExtendedRebind(Context& c)
    {
        c.host.SetInitResult(5);
        HOST_CHECK(c.Enter() == VC_FALSE);
        c.host.SetInitResult(CHANNEL_RC_OK);
        HOST_CHECK(c.Enter() == VC_TRUE);
        HOST_CHECK(c.host.InitCalls() == 2);

        int otherHandle = 0;
        HOST_CHECK(c.host.CallEntryEx(&c.tableEx, &otherHandle) == VC_FALSE);
        HOST_CHECK(c.host.CallEntry(&c.table) == VC_FALSE);
        HOST_CHECK(c.host.InitCalls() == 2);

        // Still the first binding: opened and echoed with the host's init handle.
        c.host.Connect();
        HOST_CHECK(c.host.OpenCalls() == 1);
        c.host.Message(Counters(0, 10));
        HOST_CHECK(c.host.WaitForWrites(1));
        const std::vector<VcTestHost::WriteRecord> writes = c.host.Writes();
        if (!writes.empty())
        {
            HOST_CHECK(writes[0].data == Counters(0, 10));
            c.host.WriteResult(writes[0].userData, true);
        }
        c.host.Terminate();
    }

    void InitFails(Context& c)
    {
        c.host.SetInitResult(5);
        HOST_CHECK(c.Enter() == VC_FALSE);
        HOST_CHECK(c.host.InitCalls() == 1);
        HOST_CHECK(c.host.OpenCalls() == 0);
    }

    // An exception inside a start step is caught at the entry: refused, the host lives on.
    void InitThrows(Context& c)
    {
        c.host.SetInitThrows(true);
        HOST_CHECK(c.Enter() == VC_FALSE);
        HOST_CHECK(c.host.InitCalls() == 1);
    }

    // Start-up with the default entry, registration and the init events; the entry runs once.
    void DefaultEntry(Context& c)
    {
        // A real client hands a longer table than ours: its size must not matter.
        c.table.cbSize = 4096;
        c.tableEx.cbSize = 4096;
        HOST_CHECK(c.Enter() == VC_TRUE);
        HOST_CHECK(c.Enter() == VC_FALSE);
        HOST_CHECK(c.host.InitCalls() == 1);

        const VcTestHost::InitRecord init = c.host.LastInit();
        HOST_CHECK(init.rawName == std::string("ZaZoDAv\0", 8));
        HOST_CHECK(init.options == 0);
        HOST_CHECK(init.channelCount == 1);
        HOST_CHECK(init.version == VIRTUAL_CHANNEL_VERSION_WIN2000);
        HOST_CHECK(init.hasEventProc);

        c.host.InitEvent(CHANNEL_EVENT_INITIALIZED);
        c.host.InitEvent(2);
        c.host.Connect("desk-01");
        HOST_CHECK(c.host.OpenCalls() == 1);
        HOST_CHECK(c.host.LastOpenName() == "ZaZoDAv");
        // A repeated connect is ignored rather than fatal.
        c.host.Connect("desk-01");
        HOST_CHECK(c.host.OpenCalls() == 1);
        // No transport runs: data is dropped.
        c.host.Message(Counters(0, 10));

        c.host.Terminate();
        c.host.Terminate();
        HOST_CHECK(c.host.CloseCalls() == 0);
        HOST_CHECK(c.host.WriteCount() == 0);
    }

    // A start that is refused after the channel was registered (entry choice, start-up error).
    void Refused(Context& c)
    {
        HOST_CHECK(c.Enter() == VC_FALSE);
        HOST_CHECK(c.host.InitCalls() == 1);
    }

    // A start that goes on although the configuration carries a bad value.
    void Accepted(Context& c)
    {
        HOST_CHECK(c.Enter() == VC_TRUE);
        c.host.Terminate();
    }

    bool WaitWrites(Context& c, std::size_t n)
    {
        const bool ok = c.host.WaitForWrites(n);
        if (!ok) std::cout << "[host] only " << c.host.WriteCount() << " of " << n << " writes" << std::endl;
        return ok;
    }

    // The echo entry sends every whole message back: what comes back shows how the plug-in
    // reassembled the chunks.
    void Echo(Context& c)
    {
        HOST_CHECK(c.Enter() == VC_TRUE);
        c.host.Connect();

        const Bytes single = Counters(0, 100);
        const Bytes chunked = Counters(100, 400);
        const Bytes lastAlone = Counters(500, 10);
        const Bytes lastAfterMessage = Counters(510, 10);

        c.host.Message(single);
        c.host.Message(chunked, {500, 500, 500, 100});
        c.host.Chunk(lastAlone.data(), 40, 40, CHANNEL_FLAG_LAST);
        // Broken messages: dropped, the channel goes on.
        const Bytes big(1700, 0xAB);
        c.host.Chunk(big.data(), 1000, 1700, CHANNEL_FLAG_FIRST);
        c.host.Chunk(big.data() + 1000, 700, 1700, CHANNEL_FLAG_LAST);
        c.host.Chunk(big.data(), 400, 800, CHANNEL_FLAG_FIRST);
        c.host.Chunk(big.data(), 300, 800, CHANNEL_FLAG_LAST);
        // A LAST without FIRST after a whole message carries only its own bytes.
        c.host.Chunk(lastAfterMessage.data(), 40, 40, CHANNEL_FLAG_LAST);

        HOST_CHECK(WaitWrites(c, 4));
        std::vector<VcTestHost::WriteRecord> writes = c.host.Writes();
        HOST_CHECK(writes.size() == 4);
        if (writes.size() >= 4)
        {
            HOST_CHECK(writes[0].data == single);
            HOST_CHECK(writes[1].data == chunked);
            HOST_CHECK(writes[2].data == lastAlone);
            HOST_CHECK(writes[3].data == lastAfterMessage);
            HOST_CHECK(writes[0].handle == ChannelHost::c_openHandle);
        }
        for (const auto& w : writes) c.host.WriteResult(w.userData, true);

        // 1001 messages while the client completes nothing: the last is refused, not written.
        const std::size_t base = writes.size();
        for (std::uint32_t i = 0; i < 1001; ++i) c.host.Message(Counters(520 + i, 1));
        HOST_CHECK(WaitWrites(c, base + 1000));
        writes = c.host.Writes();
        c.host.WriteResult(writes[base].userData, false);
        c.host.Message(Counters(1521, 1));
        HOST_CHECK(WaitWrites(c, base + 1001));
        writes = c.host.Writes();
        HOST_CHECK(writes.size() == base + 1001);
        if (writes.size() == base + 1001) HOST_CHECK(writes.back().data == Counters(1521, 1));
        for (std::size_t i = base + 1; i < writes.size(); ++i) c.host.WriteResult(writes[i].userData, true);

        // Disconnect and connect again: the channel is reopened and carries data.
        c.host.Disconnect();
        c.host.Connect();
        HOST_CHECK(c.host.OpenCalls() == 2);
        c.host.Message(Counters(1522, 5));
        HOST_CHECK(WaitWrites(c, writes.size() + 1));
        writes = c.host.Writes();

        // Terminate with that write in flight; its late result and later data reach nobody.
        c.host.Terminate();
        c.host.WriteResult(writes.back().userData, true);
        c.host.Message(Counters(1527, 5));
        HOST_CHECK(c.host.WriteCount() == writes.size());
        HOST_CHECK(c.host.CloseCalls() == 0);
    }
}

int main(int argc, char* argv[])
{
    if (argc != 4)
    {
        std::cerr << "usage: PelloryScenario <scenario> <libPellory.so> <user data folder>" << std::endl;
        return 2;
    }
    const std::string scenario = argv[1];
    // The plug-in's data folders go below the test's folder, not the user's.
    ::setenv("XDG_DATA_HOME", argv[3], 1);
    ::setenv("TMPDIR", argv[3], 1);

    const std::map<std::string, std::function<void(Context&)>> scenarios = {
        {"invalid-tables", InvalidTables}, {"init-fails", InitFails}, {"default-entry", DefaultEntry},
        {"init-throws", InitThrows},
        {"refused", Refused},              {"accepted", Accepted},    {"echo", Echo},
        {"ex-invalid-tables", InvalidExtendedTables}, {"ex-rebind", ExtendedRebind},
    };
    const bool extended = scenario.rfind("ex-", 0) == 0;
    auto it = scenarios.find(scenario);
    if (it == scenarios.end() && extended) it = scenarios.find(scenario.substr(3));
    if (it == scenarios.end())
    {
        std::cerr << "unknown scenario " << scenario << std::endl;
        return 2;
    }

    {
        ChannelHost host;
        std::string error;
        if (!host.Load(argv[2], error, extended))
        {
            std::cout << "[host] FAIL load: " << error << std::endl;
            return 1;
        }
        Context c{host, host.Table(), host.TableEx(), extended};
        it->second(c);
        // Every extended call carried the init handle the entry was given.
        HOST_CHECK(host.ForeignHandleCalls() == 0);
        if (extended && host.InitCalls() > 0)
        {
            const VcTestHost::InitRecord init = host.LastInit();
            HOST_CHECK(init.extended);
            HOST_CHECK(init.userData != nullptr);
        }
        host.Unload();
    }
    if (g_failures != 0) return 1;
    std::cout << "[host] scenario passed" << std::endl;
    return 0;
}
