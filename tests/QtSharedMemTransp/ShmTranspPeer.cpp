// The other process of the shared-memory tests.
//   ShmTranspPeer stream <server|client> <name> <total bytes>
//       runs one end of the byte-stream check; prints "OK" and exits 0 once it has sent and
//       received every byte intact, otherwise prints what it saw and exits 1.
//   ShmTranspPeer abandon <name>
//       makes a segment and ends without removing it, as a crashed server does.
//   ShmTranspPeer /entry <entry name> <args...>
//       runs a named entry after the engine's start-up, as the engine does in debug mode.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QSharedMemory>

#include "AppUtils/AppStart.h"
#include "ShmStreamPeer.h"
#include "Utils/AppEntry.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace
{
    int RunStream(int argc, char* argv[])
    {
        if (argc != 5) return 2;
        ShmTest::StreamPeer::Config cfg;
        cfg.server = std::string(argv[2]) == "server";
        cfg.name = Utils::Utf8ToUnicode(argv[3]);
        cfg.total = std::strtoull(argv[4], nullptr, 10);

        Utils::ExeName::Init(argc, argv, "{", "}");
        Utils::DelayInitHost::Instance().DoInit();
        ShmTest::Status status;
        iCore::MsgThread thread("Peer", Platform::LowPriority, true);
        std::unique_ptr<ShmTest::StreamPeer> peer;
        iCore::MsgThreadFnBlocked(thread, [&] { peer = std::make_unique<ShmTest::StreamPeer>(cfg, status); });
        const bool done = status.WaitFor(
            [&](const ShmTest::Status& s) {
                const std::string last = s.LastState();
                return s.Done(cfg.total) || s.mismatch || (!last.empty() && last != "Connected");
            },
            30000);
        iCore::MsgThreadFnBlocked(thread, [&] { peer.reset(); });
        thread.Stop();

        return status.Read([&](const ShmTest::Status& s) {
            if (done && s.Done(cfg.total))
            {
                std::printf("OK\n");
                return 0;
            }
            std::printf("FAILED received %llu sent %llu mismatch %d at %llu last state '%s'\n",
                        static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.sent),
                        int(s.mismatch), static_cast<unsigned long long>(s.mismatchAt), s.LastState().c_str());
            return 1;
        });
    }
}

int main(int argc, char* argv[])
{
    // ShmTranspPeer abandon <name>: makes a segment under the name and ends without letting
    // it go, as a crashed server does.
    if (argc == 3 && std::string(argv[1]) == "abandon")
    {
        auto* mem = new QSharedMemory(QString::fromUtf8(argv[2]));
        std::_Exit(mem->create(4096 + 4096 + 40) ? 0 : 1);
    }
    if (argc >= 2 && std::string(argv[1]) == "stream") return RunStream(argc, argv);
    auto start = AppStartWithAsyncDest(argc, argv);
    const int result = Utils::AppEntry::Run("", true);
    start.reset();
    return result;
}
