// Loads the plug-in into a fresh process and plays the client through one scenario. The
// plug-in's start-up runs once per process, so every scenario gets a process of its own.
//
//   PelloryScenario <scenario> <path of libPellory.so> <user data folder>
//
// A scenario named "ex-<name>" runs <name> through the extended entry and table.
//
// Prints "[host] FAIL ..." for each failed check and "[host] scenario passed" at the end;
// the exit code is 0 only when every check held.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ChannelHost.h"
#include "DesktopSessionPeer.h"
#include "Support/PlaceFile.h"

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
        // No desktop answers the session: data outside a session is dropped.
        c.host.Message(Counters(0, 10));

        c.host.Terminate();
        c.host.Terminate();
        HOST_CHECK(c.host.CloseCalls() == 0);
        // All the plug-in wrote, if anything, is its session's connect.
        for (const VcTestHost::WriteRecord& w : c.host.Writes())
            HOST_CHECK(w.data.size() == 32 && w.data[0] == 0x45 && w.data[1] == 0x00 && w.data[19] == 0);
    }

    // A start that is refused after the channel was registered (entry choice, start-up error)
    // leaves nothing behind: the channel's callbacks answer nothing.
    void Refused(Context& c)
    {
        HOST_CHECK(c.Enter() == VC_FALSE);
        HOST_CHECK(c.host.InitCalls() == 1);
        c.host.InitEvent(CHANNEL_EVENT_INITIALIZED);
        c.host.Connect();
        HOST_CHECK(c.host.OpenCalls() == 0);
        c.host.Terminate();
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

    // ---- The default entry: session, bridge and a stand-in engine

    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;

    // The stand-in's folder; the plug-in's engine file lies two levels above the library.
    struct EngineFolder
    {
        fs::path dir;
        fs::path engine;   // where the plug-in looks for the engine
        fs::path standIn;  // the stand-in program, to be put there

        static EngineFolder FromEnv(const std::string& library)
        {
            EngineFolder f;
            f.dir = std::getenv("STANDIN_DIR");
            const fs::path root = fs::path(library).parent_path().parent_path();
            f.engine = root / "Sonorel";
            f.standIn = root / "SonorelStandIn";
            return f;
        }

        void Flag(const std::string& name) const { std::ofstream(dir / name) << "1"; }

        std::vector<fs::path> Launches() const
        {
            std::vector<fs::path> res;
            for (const auto& e : fs::directory_iterator(dir))
            {
                const std::string n = e.path().filename().string();
                if (n.rfind("launch-", 0) == 0) res.push_back(e.path());
            }
            return res;
        }

        bool WaitLaunches(std::size_t n) const
        {
            const auto end = Clock::now() + std::chrono::seconds(15);
            while (Clock::now() < end)
            {
                if (Launches().size() >= n) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::cout << "[host] only " << Launches().size() << " of " << n << " launches" << std::endl;
            return false;
        }

        std::string WaitFile(const std::string& name) const
        {
            const auto end = Clock::now() + std::chrono::seconds(15);
            while (Clock::now() < end)
            {
                std::ifstream f(dir / name);
                if (f.good())
                {
                    std::stringstream ss;
                    ss << f.rdbuf();
                    return ss.str();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return {};
        }
    };

    std::vector<std::string> Lines(const fs::path& p)
    {
        std::ifstream f(p);
        std::vector<std::string> res;
        for (std::string line; std::getline(f, line);) res.push_back(line);
        return res;
    }

    // A connection from this process (not the launched engine): true when the plug-in
    // closes it within 5 s.
    bool ForeignClientRefused(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool refused = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
        {
            pollfd p{fd, POLLIN, 0};
            char c;
            refused = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
        }
        else
        {
            refused = true;
        }
        ::close(fd);
        return refused;
    }

    // Control-stream-like bytes: packets of a 26-byte header (payload size in bytes 18..21)
    // and a payload, never beginning with the stand-in's "EXIT" or the disconnect marker.
    Bytes ControlPackets(std::mt19937& rng, std::size_t packets)
    {
        Bytes out;
        for (std::size_t i = 0; i < packets; ++i)
        {
            const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(0, 3000)(rng);
            Bytes header(26);
            for (auto& b : header) b = static_cast<std::uint8_t>(rng());
            header[0] = 0x01;
            for (int k = 0; k < 4; ++k) header[18 + k] = static_cast<std::uint8_t>(size >> (24 - 8 * k));
            out.insert(out.end(), header.begin(), header.end());
            for (std::uint32_t k = 0; k < size; ++k) out.push_back(static_cast<std::uint8_t>(rng()));
        }
        return out;
    }

    Bytes ExitPacket()
    {
        Bytes b(26, 0);
        std::memcpy(b.data(), "EXIT", 4);
        return b;
    }

    // Sends bytes as session data packets of random sizes.
    void SendInPieces(VcTestHost::DesktopSessionPeer& peer, std::mt19937& rng, const Bytes& bytes)
    {
        for (std::size_t off = 0; off < bytes.size();)
        {
            const std::size_t n = std::min<std::size_t>(
                bytes.size() - off, std::uniform_int_distribution<std::size_t>(1, 5000)(rng));
            peer.SendData(Bytes(bytes.begin() + off, bytes.begin() + off + n));
            off += n;
        }
    }

    // What was sent since `from` comes back from the engine, byte for byte.
    bool EchoedBack(VcTestHost::DesktopSessionPeer& peer, std::size_t from, const Bytes& sent)
    {
        if (!peer.WaitReceived(from + sent.size()))
        {
            std::cout << "[host] echo: " << peer.Received().size() - from << " of " << sent.size() << " bytes"
                      << std::endl;
            return false;
        }
        const Bytes got = peer.Received();
        return got.size() == from + sent.size() && std::equal(sent.begin(), sent.end(), got.begin() + from);
    }

    int PortOf(const std::string& address)
    {
        const std::size_t colon = address.rfind(':');
        return colon == std::string::npos ? -1 : std::atoi(address.c_str() + colon + 1);
    }

    struct BridgeRun
    {
        Context& c;
        EngineFolder folder;
        VcTestHost::DesktopSessionPeer peer;
        std::mt19937 rng;

        BridgeRun(Context& ctx, const std::string& library)
            : c(ctx), folder(EngineFolder::FromEnv(library)), peer(ctx.host, 27), rng(2027)
        {
            c.host.SetCompleteWritesAtOnce(true);
        }

        bool Start()
        {
            if (c.Enter() != VC_TRUE) return false;
            peer.Start();
            c.host.Connect();
            return peer.WaitSessions(1);
        }

        void End()
        {
            c.host.Terminate();
            peer.Stop();
            HOST_CHECK(peer.Faults() == 0);
            HOST_CHECK(c.host.CloseCalls() == 0);
        }
    };

    std::string g_library;

    // Session up, engine launched with the three arguments, a stranger refused, desktop bytes
    // kept until the engine connects, a second connection of the engine refused, and the
    // relay byte-exact both ways under random chunking.
    void BridgeRelay(Context& c)
    {
        BridgeRun r(c, g_library);
        fs::copy_file(r.folder.standIn, r.folder.engine);
        r.folder.Flag("hold");
        r.folder.Flag("second");
        HOST_CHECK(r.Start());
        HOST_CHECK(r.folder.WaitLaunches(1));
        const std::vector<fs::path> launches = r.folder.Launches();
        if (launches.empty()) return r.End();
        const std::vector<std::string> args = Lines(launches[0]);
        HOST_CHECK(args.size() == 3);
        if (args.size() != 3) return r.End();
        HOST_CHECK(args[0] == "VMware");
        HOST_CHECK(args[1] == std::to_string(::getpid()));
        HOST_CHECK(args[2].rfind("127.0.0.1:", 0) == 0 && PortOf(args[2]) > 0);
        HOST_CHECK(ForeignClientRefused(PortOf(args[2])));

        // Before the engine connects: kept, then delivered.
        const Bytes early = ControlPackets(r.rng, 5);
        SendInPieces(r.peer, r.rng, early);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.folder.Flag("go");
        HOST_CHECK(EchoedBack(r.peer, 0, early));
        HOST_CHECK(r.folder.WaitFile("second-" + launches[0].stem().string().substr(7) + ".txt") == "refused");

        const Bytes bulk = ControlPackets(r.rng, 60);
        SendInPieces(r.peer, r.rng, bulk);
        HOST_CHECK(EchoedBack(r.peer, early.size(), bulk));
        HOST_CHECK(r.folder.Launches().size() == 1);
        r.End();
    }

    // Drops of the engine: three relaunches, the fourth drop ends the session for good.
    void BridgeRestarts(Context& c)
    {
        BridgeRun r(c, g_library);
        fs::copy_file(r.folder.standIn, r.folder.engine);
        HOST_CHECK(r.Start());
        std::size_t echoed = 0;
        for (int drop = 1; drop <= 4; ++drop)
        {
            HOST_CHECK(r.folder.WaitLaunches(static_cast<std::size_t>(drop)));
            const Bytes probe = ControlPackets(r.rng, 2);
            r.peer.SendData(probe);
            HOST_CHECK(EchoedBack(r.peer, echoed, probe));
            echoed += probe.size();
            r.peer.SendData(ExitPacket());
            HOST_CHECK(r.peer.WaitDiscs(drop));
            if (drop < 4) HOST_CHECK(r.peer.WaitSessions(drop + 1));
        }
        // No fifth engine and no new session: give a relaunch the time it would take.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        HOST_CHECK(r.folder.Launches().size() == 4);
        HOST_CHECK(r.peer.Sessions() == 4);
        HOST_CHECK(!r.peer.Connected());
        r.End();
    }

    // A channel write that fails ends the session; with the channel still open the session is
    // set up again after a pause, and the relay goes on with a new engine.
    void BridgeWriteFailure(Context& c)
    {
        BridgeRun r(c, g_library);
        fs::copy_file(r.folder.standIn, r.folder.engine);
        HOST_CHECK(r.Start());
        HOST_CHECK(r.folder.WaitLaunches(1));
        const Bytes probe = ControlPackets(r.rng, 2);
        r.peer.SendData(probe);
        HOST_CHECK(EchoedBack(r.peer, 0, probe));

        // The echo of the next bytes cannot be written.
        c.host.SetWriteResult(5);
        const std::size_t writes = c.host.WriteCount();
        r.peer.SendData(ControlPackets(r.rng, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        HOST_CHECK(c.host.WriteCount() == writes);
        c.host.SetWriteResult(CHANNEL_RC_OK);

        HOST_CHECK(r.peer.WaitSessions(2));
        HOST_CHECK(r.folder.WaitLaunches(2));
        const Bytes after = ControlPackets(r.rng, 2);
        const std::size_t from = r.peer.Received().size();
        r.peer.SendData(after);
        HOST_CHECK(EchoedBack(r.peer, from, after));
        r.End();
    }

    // No engine file: the plug-in lives on; once the file is there, the next connect starts it.
    void BridgeMissingEngine(Context& c)
    {
        BridgeRun r(c, g_library);
        HOST_CHECK(r.Start());
        // Each failed launch ends the session and the next one tries again, within the budget.
        HOST_CHECK(r.peer.WaitDiscs(4));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        HOST_CHECK(r.peer.Sessions() == 4);
        HOST_CHECK(r.folder.Launches().empty());

        fs::copy_file(r.folder.standIn, r.folder.engine);
        c.host.Disconnect();
        c.host.Connect();
        HOST_CHECK(r.peer.WaitSessions(5));
        HOST_CHECK(r.folder.WaitLaunches(1));
        const Bytes probe = ControlPackets(r.rng, 3);
        r.peer.SendData(probe);
        HOST_CHECK(EchoedBack(r.peer, 0, probe));
        r.End();
    }

    // An engine file that other users may write is not started; once it is ours alone, the
    // next connect starts it.
    void BridgeUntrustedEngine(Context& c)
    {
        BridgeRun r(c, g_library);
        fs::copy_file(r.folder.standIn, r.folder.engine);
        fs::permissions(r.folder.engine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_all);
        HOST_CHECK(r.Start());
        HOST_CHECK(r.peer.WaitDiscs(4));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        HOST_CHECK(r.folder.Launches().empty());

        fs::permissions(r.folder.engine, fs::perms::others_write, fs::perm_options::remove);
        c.host.Disconnect();
        c.host.Connect();
        HOST_CHECK(r.peer.WaitSessions(5));
        HOST_CHECK(r.folder.WaitLaunches(1));
        r.End();
    }

    // The default entry left running for 1.5 s: long enough for a delayed crash test of
    // 200 ms to fire on the bridge's thread.
    void RunAWhile(Context& c)
    {
        HOST_CHECK(c.Enter() == VC_TRUE);
        c.host.Connect();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::cout << "[host] still running" << std::endl;
        c.host.Terminate();
    }

    // The first control packet of the engine's stream, read from the tables: 26-byte header
    // (request flag, silent flag, command, contexts, version, payload size in bytes 18..21,
    // CRC-32 of bytes 0..17 in 22..25), then the payload. ClientInfo is response 1 and begins
    // with a wide text (type code 11, the count of UTF-16 units, then the units).
    bool ClientInfoJson(const Bytes& stream, std::string& json)
    {
        if (stream.size() < 26) return false;
        const std::uint8_t* h = stream.data();
        const std::uint64_t cmd = VcTestHost::GetBE(h + 2, 4);
        const std::uint64_t size = VcTestHost::GetBE(h + 18, 4);
        if (h[0] != 0 || cmd != 1 || VcTestHost::Crc32(h, 18) != VcTestHost::GetBE(h + 22, 4)) return false;
        if (stream.size() < 26 + size) return false;
        // Small msgpack items only: the code and the units are positive fixints or uint8/16/32.
        std::size_t off = 26;
        const std::size_t end = 26 + size;
        auto next = [&](std::uint64_t& v) {
            if (off >= end) return false;
            const std::uint8_t t = stream[off++];
            int n = 0;
            if (t < 0x80) { v = t; return true; }
            if (t == 0xcc) n = 1;
            else if (t == 0xcd) n = 2;
            else if (t == 0xce) n = 4;
            else return false;
            if (off + n > end) return false;
            v = VcTestHost::GetBE(&stream[off], n);
            off += n;
            return true;
        };
        std::uint64_t code = 0, count = 0;
        if (!next(code) || code != 11 || !next(count)) return false;
        json.clear();
        for (std::uint64_t i = 0; i < count; ++i)
        {
            std::uint64_t unit = 0;
            if (!next(unit)) return false;
            json.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
        }
        return true;
    }

    // The real engine where the plug-in expects it: the desktop's side receives its ClientInfo
    // through the channel, the session and the bridge.
    void BridgeRealEngine(Context& c)
    {
        BridgeRun r(c, g_library);
        const char* engine = std::getenv("SONOREL_ENGINE");
        HOST_CHECK(engine != nullptr);
        if (engine == nullptr) return r.End();
        TestSupport::PlaceFile(engine, r.folder.engine.string());
        HOST_CHECK(r.Start());
        std::string json;
        HOST_CHECK(r.peer.WaitFor([&] { return ClientInfoJson(r.peer.ReceivedLocked(), json); },
                                  std::chrono::seconds(30)));
        std::cout << "[host] ClientInfo: " << json << std::endl;
        std::string compact;
        for (const char ch : json)
            if (!std::isspace(static_cast<unsigned char>(ch))) compact.push_back(ch);
        HOST_CHECK(compact.rfind("{\"version\":8,", 0) == 0);
        HOST_CHECK(compact.find("\"osType\":0,") != std::string::npos);
        r.End();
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
    g_library = argv[2];
    // The stand-in engine's folder; the engine inherits the variable from this process.
    const std::string standInDir = std::string(argv[3]) + "/engine";
    std::filesystem::create_directories(standInDir);
    ::setenv("STANDIN_DIR", standInDir.c_str(), 1);

    const std::map<std::string, std::function<void(Context&)>> scenarios = {
        {"invalid-tables", InvalidTables}, {"init-fails", InitFails}, {"default-entry", DefaultEntry},
        {"init-throws", InitThrows},
        {"refused", Refused},              {"accepted", Accepted},    {"echo", Echo},
        {"ex-invalid-tables", InvalidExtendedTables}, {"ex-rebind", ExtendedRebind},
        {"bridge-relay", BridgeRelay}, {"bridge-restarts", BridgeRestarts},
        {"bridge-missing-engine", BridgeMissingEngine}, {"bridge-untrusted-engine", BridgeUntrustedEngine}, {"bridge-write-failure", BridgeWriteFailure},
        {"bridge-real-engine", BridgeRealEngine}, {"run-a-while", RunAWhile},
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
