// A client that ends without telling the plug-in: it loads the plug-in, runs an echo session
// and then returns from main with the channel still open, as a client that exits (or unloads
// the plug-in first) without the terminate event does. The process must end cleanly.
//
//   ClientExitHost <exit|unload|in-flight> <path of libPellory.so> <user data folder>
//
//   exit       every echo completed, then return from main
//   unload     the same, but the plug-in is unloaded before main returns
//   in-flight  return from main while echoes are still being written and none was completed
//
// Prints "[host] FAIL ..." for a failed check; exit code 0 when every check held.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ChannelHost.h"

namespace
{
    int g_failures = 0;

    void Check(bool cond, const char* what)
    {
        if (cond) return;
        std::cout << "[host] FAIL: " << what << std::endl;
        ++g_failures;
    }

    // The client's functions stay callable while the process ends, as a real client's do.
    VcTestHost::ChannelHost* g_host = nullptr;
}

int main(int argc, char* argv[])
{
    if (argc != 4)
    {
        std::cerr << "usage: ClientExitHost <exit|unload|in-flight> <libPellory.so> <user data folder>" << std::endl;
        return 2;
    }
    const std::string mode = argv[1];
    ::setenv("XDG_DATA_HOME", argv[3], 1);
    ::setenv("TMPDIR", argv[3], 1);

    g_host = new VcTestHost::ChannelHost;
    VcTestHost::ChannelHost& host = *g_host;
    std::string error;
    if (!host.Load(argv[2], error))
    {
        std::cout << "[host] FAIL load: " << error << std::endl;
        return 1;
    }
    CHANNEL_ENTRY_POINTS table = host.Table();
    Check(host.CallEntry(&table) == VC_TRUE, "entry accepted");
    host.InitEvent(CHANNEL_EVENT_INITIALIZED);
    host.Connect();

    constexpr std::uint32_t c_messages = 50;
    for (std::uint32_t i = 0; i < c_messages; ++i) host.Message(VcTestHost::Counters(i * 10, 10), {16, 24});
    if (mode == "in-flight")
    {
        // The plug-in's threads are still busy writing when the process ends.
        for (std::uint32_t i = 0; i < c_messages; ++i) host.Message(VcTestHost::Counters(i, 100));
    }
    else
    {
        Check(host.WaitForWrites(c_messages), "every message echoed");
        for (const VcTestHost::WriteRecord& w : host.Writes()) host.WriteResult(w.userData, true);
        if (mode == "unload") host.Unload();
    }

    if (g_failures != 0) return 1;
    std::cout << "[host] returning from main without terminate" << std::endl;
    return 0;
}
