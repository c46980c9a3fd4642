#include "QtSharedMemTransp/SharedMemTransp.h"

#include <sys/ipc.h>
#include <signal.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>

#include <QFile>
#include <QMetaType>
#include <QSharedMemory>
#include <QString>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/DelayInit.h"
#include "Utils/StringUtils.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/TickSource.h"

namespace QtSharedMemTransp
{
    const char* StateName(State state)
    {
        switch (state)
        {
        case State::Initial: return "Initial";
        case State::Connected: return "Connected";
        case State::Disconnected: return "Disconnected";
        case State::Error: return "Error";
        }
        return "?";
    }
}

namespace
{
    using namespace QtSharedMemTransp;
    using namespace QtSharedMemTransp::Layout;

    // Header words are shared with the other process: every access is atomic, and a store is
    // an exchange so that it orders the copies before it.
    std::uint32_t LoadWord(const std::uint8_t* p)
    {
        return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(p)))
            .load(std::memory_order_acquire);
    }

    void StoreWord(std::uint8_t* p, std::uint32_t value)
    {
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(p)).exchange(value);
    }

    std::wstring Widen(const std::string& s) { return Utils::Utf8ToUnicode(s); }

    // Ring sizes that keep the second ring's header words aligned and every ring non-empty,
    // with the whole segment within what QSharedMemory can ask for.
    bool RingSizesValid(std::uint32_t s1, std::uint32_t s2, std::uint64_t segmentSize)
    {
        const auto ok = [](std::uint32_t s) { return s >= 4 && s % 4 == 0; };
        const std::uint64_t need = std::uint64_t(s1) + s2 + c_overhead;
        return ok(s1) && ok(s2) && need <= segmentSize && need <= std::uint64_t(INT_MAX);
    }

    // One ring: its write and read offsets in the segment, its data right after them.
    // The offsets come from shared memory, which the peer can write anything into, so every
    // load is checked against the ring's size before it is used.
    class Buff
    {
    public:
        Buff(std::uint8_t* pOffsets, std::uint32_t size) : m_pOffsets(pOffsets), m_size(size) {}

        std::uint32_t Size() const { return m_size; }

        // False when an offset lies outside the ring.
        bool Load(std::uint32_t& write, std::uint32_t& read) const
        {
            write = LoadWord(m_pOffsets);
            read = LoadWord(m_pOffsets + 4);
            return write < m_size && read < m_size;
        }

        static std::uint32_t BytesForWrite(std::uint32_t write, std::uint32_t read, std::uint32_t size)
        {
            return (read + size - write - 1) % size;
        }

        std::uint32_t BytesForWrite(std::uint32_t write, std::uint32_t read) const
        {
            return BytesForWrite(write, read, m_size);
        }

        // Offsets as loaded (and checked) by the caller just before.
        void Write(std::uint32_t write, std::uint32_t read, const std::uint8_t* data, std::uint32_t size)
        {
            ESS_ASSERT(BytesForWrite(write, read) >= size);
            if (size == 0) return;
            std::uint32_t currOffs = write;
            const std::uint32_t toEnd = m_size - currOffs;
            if (toEnd < size)
            {
                std::memcpy(Data() + currOffs, data, toEnd);
                currOffs = (currOffs + toEnd) % m_size;
                ESS_ASSERT(currOffs == 0);
                std::memcpy(Data(), data + toEnd, size - toEnd);
            }
            else
            {
                std::memcpy(Data() + currOffs, data, size);
            }
            StoreWord(m_pOffsets, (write + size) % m_size);
        }

        Utils::ByteArray Read(std::uint32_t write, std::uint32_t read)
        {
            const std::uint32_t n = (write + m_size - read) % m_size;
            if (n == 0) return {};
            Utils::ByteArray result(n);
            std::uint32_t currOffs = read;
            const std::uint32_t toEnd = m_size - currOffs;
            if (toEnd < n)
            {
                result.Append(Data() + currOffs, toEnd, false);
                currOffs = (currOffs + toEnd) % m_size;
                ESS_ASSERT(currOffs == 0);
                result.Append(Data(), n - toEnd, false);
            }
            else
            {
                result.Append(Data() + currOffs, n, false);
            }
            StoreWord(m_pOffsets + 4, (read + n) % m_size);
            return result;
        }

    private:
        std::uint8_t* Data() const { return m_pOffsets + c_ringHeaderSize; }

        std::uint8_t* m_pOffsets;
        std::uint32_t m_size;
    };

    struct TickInfo
    {
        std::chrono::steady_clock::time_point m_time;
        std::uint32_t m_peerBeat = 0;
    };

    struct QueueItem
    {
        Utils::ByteArray data;
        std::uint32_t offset = 0;
    };

    class Transp : public iCore::MsgObject, public ITransp
    {
    public:
        explicit Transp(const ServerProfile& profile)
            : MsgObject(CreatorOwns), m_profile(profile), m_isServer(true), m_timer(getMsgThread())
        {
            const QString name = QString::fromStdWString(profile.m_name);
            ESS_ASSERT(!name.isEmpty());
            const std::uint32_t s1 = profile.m_srvToCliSize;
            const std::uint32_t s2 = profile.m_cliToSrvSize;
            if (!RingSizesValid(s1, s2, std::uint64_t(INT_MAX)))
            {
                Leave(Widen(fmt::format("bad ring sizes {} and {}", s1, s2)), true);
                return;
            }
            const int size = static_cast<int>(s1 + s2 + c_overhead);
            m_mem.setKey(name);
            if (!m_mem.create(size, QSharedMemory::ReadWrite) &&
                !(m_mem.error() == QSharedMemory::AlreadyExists && RemoveStaleSegment() &&
                  m_mem.create(size, QSharedMemory::ReadWrite)))
            {
                MemoryError("create");
                return;
            }
            m_pHeader = static_cast<std::uint8_t*>(m_mem.data());
            ESS_ASSERT(m_pHeader);
            ESS_ASSERT(m_mem.size() >= size);
            if (!RestrictToOwner())
            {
                Leave(L"unable to restrict memory access to its owner", true);
                return;
            }

            // A client may attach as soon as the segment exists: it waits for the magic, so the
            // magic goes in last, after everything it vouches for.
            StoreWord(m_pHeader + c_offsMagic, 0);
            std::memset(m_pHeader + c_offsMagic + 4, 0, static_cast<std::size_t>(m_mem.size()) - 4);
            StoreWord(m_pHeader + c_offsSrvToCliSize, s1);
            StoreWord(m_pHeader + c_offsCliToSrvSize, s2);
            m_writeBuff = std::make_unique<Buff>(m_pHeader + c_offsRing1, s1);
            m_readBuff = std::make_unique<Buff>(m_pHeader + Ring2Offset(s1), s2);
            StoreWord(m_pHeader + c_offsMagic, c_magic);
            StartTimer();
        }

        explicit Transp(const ClientProfile& profile)
            : MsgObject(CreatorOwns), m_profile(profile), m_isServer(false), m_timer(getMsgThread())
        {
            const QString name = QString::fromStdWString(profile.m_name);
            ESS_ASSERT(!name.isEmpty());
            m_mem.setKey(name);
            if (!m_mem.attach(QSharedMemory::ReadWrite))
            {
                MemoryError("attach to");
                return;
            }
            m_pHeader = static_cast<std::uint8_t*>(m_mem.data());
            ESS_ASSERT(m_pHeader);

            if (!OwnedByUs())
            {
                Refuse(L"segment of another user");
                return;
            }
            // The header words themselves must lie inside what was attached.
            if (std::uint64_t(m_mem.size()) < c_overhead)
            {
                Refuse(Widen(fmt::format("segment too small: {} bytes", m_mem.size())));
                return;
            }
            m_openStart = std::chrono::steady_clock::now();
            if (OpenHeader() != Open::Refused) StartTimer();
        }

        // Nobody is left to hear of this last change: the event is not posted.
        ~Transp() override { Leave(L"dtor", false, false); }

        StateInfo GetState() const override { return {m_state, m_reason}; }

        void SendData(const Utils::ByteArray& data) override
        {
            if (m_state != State::Connected)
            {
                Leave(Widen(fmt::format("Sending data in a wrong state '{}'", StateName(m_state))), true);
                return;
            }
            double queued = data.Size();
            for (const QueueItem& item : m_sendQueue) queued += item.data.Size() - item.offset;
            if (queued > double(m_writeBuff->Size()) * m_profile.m_sendQueueFactor)
            {
                Leave(L"send queue limit", true);
                return;
            }
            m_sendQueue.push_back({data, 0});
            m_sendBuffEmptyPending = true;
            FlushQueue();
        }

    private:
        void StartTimer() { m_timer.Start([this] { Tick(); }, m_profile.m_tickMs, true); }

        // QSharedMemory asks the system for a segment of the owner only, but its file-based
        // key is shared by name; making sure of the mode here keeps other users out whatever
        // Qt's build chose.
        bool RestrictToOwner()
        {
            const key_t key = ::ftok(QFile::encodeName(m_mem.nativeKey()).constData(), 'Q');
            const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
            if (id < 0) return true; // not a System V segment: Qt's POSIX segments are made 0600
            shmid_ds ds{};
            if (::shmctl(id, IPC_STAT, &ds) != 0) return false;
            if ((ds.shm_perm.mode & 0777) == 0600) return true;
            ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | 0600;
            return ::shmctl(id, IPC_SET, &ds) == 0;
        }

        enum class Open
        {
            Done,
            NotYet,
            Refused,
        };

        // A server publishes its magic last; until then the client waits, up to its
        // disconnection time, and writes nothing into the segment.
        Open OpenHeader()
        {
            const std::uint32_t magic = LoadWord(m_pHeader + c_offsMagic);
            if (magic == 0) return Open::NotYet;
            if (magic != c_magic)
            {
                Refuse(L"wrong magic");
                return Open::Refused;
            }
            const std::uint32_t s1 = LoadWord(m_pHeader + c_offsSrvToCliSize);
            const std::uint32_t s2 = LoadWord(m_pHeader + c_offsCliToSrvSize);
            if (!RingSizesValid(s1, s2, std::uint64_t(m_mem.size())))
            {
                Refuse(Widen(fmt::format("bad ring sizes {} and {} for a segment of {} bytes", s1, s2, m_mem.size())));
                return Open::Refused;
            }
            m_writeBuff = std::make_unique<Buff>(m_pHeader + Ring2Offset(s1), s2);
            m_readBuff = std::make_unique<Buff>(m_pHeader + c_offsRing1, s1);
            StoreWord(m_pHeader + c_offsConnection, c_connAttached);
            Connect();
            return Open::Done;
        }

        // The System V segment behind the key, or -1 when there is none (Qt's POSIX segments).
        int SysvId() const
        {
            const key_t key = ::ftok(QFile::encodeName(m_mem.nativeKey()).constData(), 'Q');
            return key == -1 ? -1 : ::shmget(key, 0, 0);
        }

        bool OwnedByUs() const
        {
            const int id = SysvId();
            if (id < 0) return true; // POSIX segments are made 0600 by their owner
            shmid_ds ds{};
            return ::shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_perm.uid == ::geteuid() &&
                   ds.shm_perm.cuid == ::geteuid();
        }

        // A server that crashed leaves its System V segment behind. One of ours that nobody
        // holds and whose creator is gone is removed, so that the name can be used again.
        bool RemoveStaleSegment()
        {
            const int id = SysvId();
            if (id < 0) return false;
            shmid_ds ds{};
            if (::shmctl(id, IPC_STAT, &ds) != 0) return false;
            const bool creatorAlive = ::kill(ds.shm_cpid, 0) == 0 || errno == EPERM;
            if (ds.shm_perm.uid != ::geteuid() || ds.shm_nattch != 0 || creatorAlive) return false;
            return ::shmctl(id, IPC_RMID, nullptr) == 0;
        }

        // A segment that is not one of ours is let go untouched: not even the connection
        // word, which it may not have, is written when this transport goes.
        void Refuse(const std::wstring& reason)
        {
            m_timer.Stop();
            m_pHeader = nullptr;
            m_mem.detach();
            SetState(State::Error, reason);
        }

        void MemoryError(const char* operation)
        {
            SetState(State::Error, Widen(fmt::format("unable to {} memory, name '{}': {}", operation,
                                                     m_mem.key().toStdString(), m_mem.errorString().toStdString())));
        }

        void Connect()
        {
            m_tickInfo = std::make_unique<TickInfo>();
            m_tickInfo->m_time = std::chrono::steady_clock::now();
            m_tickInfo->m_peerBeat = LoadWord(m_pHeader + PeerBeatOffset());
            SetState(State::Connected, {});
        }

        std::uint32_t OwnBeatOffset() const { return m_isServer ? c_offsServerBeat : c_offsClientBeat; }
        std::uint32_t PeerBeatOffset() const { return m_isServer ? c_offsClientBeat : c_offsServerBeat; }

        void SetState(State state, const std::wstring& reason, bool notify = true)
        {
            if (state == m_state) return;
            m_state = state;
            m_reason = reason;
            if (notify) PostEvent(Event::StateChanged());
        }

        // Every change to Disconnected or Error: no more polling, and the peer learns of it
        // from the connection word at its next tick.
        void Leave(const std::wstring& reason, bool error, bool notify = true)
        {
            m_timer.Stop();
            // A client still waiting for the server's header has written nothing and leaves so.
            if (m_pHeader && (m_isServer || m_readBuff)) StoreWord(m_pHeader + c_offsConnection, c_connLeft);
            SetState(error ? State::Error : State::Disconnected, reason, notify);
        }

        void PostEvent(const Event::Variant& event)
        {
            PutFunctor([this, event] { m_profile.m_eventFn(event); });
        }

        void BadOffsets(const char* ring, std::uint32_t write, std::uint32_t read, std::uint32_t size)
        {
            Leave(Widen(fmt::format("bad offsets in the {} ring: write {}, read {}, size {}", ring, write, read, size)),
                  true);
        }

        void Tick()
        {
            if (!m_isServer && !m_readBuff)
            {
                if (OpenHeader() != Open::NotYet) return;
                const auto waited = std::chrono::steady_clock::now() - m_openStart;
                if (waited > std::chrono::milliseconds(m_profile.m_discTimeoutMs)) Refuse(L"server not ready");
                return;
            }
            const std::uint32_t conn = LoadWord(m_pHeader + c_offsConnection);
            if (m_state == State::Initial)
            {
                if (conn == c_connAttached) Connect();
                return;
            }
            if (m_state != State::Connected) return;
            if (conn != c_connAttached)
            {
                // What the peer put into the ring before it left is still delivered: its
                // sender was already told that those bytes were sent.
                if (ReadRing()) Leave(L"Disc by header value", false);
                return;
            }
            ProcessTicks();
            if (!FlushQueue()) return;
            ReadRing();
        }

        // False when the ring turned out to be corrupt and the transport has left.
        bool ReadRing()
        {
            std::uint32_t write = 0;
            std::uint32_t read = 0;
            if (!m_readBuff->Load(write, read))
            {
                BadOffsets("read", write, read, m_readBuff->Size());
                return false;
            }
            Utils::ByteArray data = m_readBuff->Read(write, read);
            if (!data.IsEmpty()) PostEvent(Event::Data{data});
            return true;
        }

        void ProcessTicks()
        {
            ESS_ASSERT(m_tickInfo);
            StoreWord(m_pHeader + OwnBeatOffset(), iCore::GetTickCount());
            const std::uint32_t peerBeat = LoadWord(m_pHeader + PeerBeatOffset());
            const auto now = std::chrono::steady_clock::now();
            if (peerBeat == m_tickInfo->m_peerBeat)
            {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_tickInfo->m_time).count();
                if (ms > m_profile.m_discTimeoutMs) Leave(L"Disc timeout", false);
                return;
            }
            m_tickInfo->m_peerBeat = peerBeat;
            m_tickInfo->m_time = now;
        }

        // False when the ring turned out to be corrupt and the transport has left.
        bool FlushQueue()
        {
            for (;;)
            {
                std::uint32_t write = 0;
                std::uint32_t read = 0;
                if (!m_writeBuff->Load(write, read))
                {
                    BadOffsets("write", write, read, m_writeBuff->Size());
                    return false;
                }
                const std::uint32_t room = m_writeBuff->BytesForWrite(write, read);
                if (room == 0) return true;
                if (m_sendQueue.empty()) break;
                QueueItem& front = m_sendQueue.front();
                const std::uint32_t rest = front.data.Size() - front.offset;
                if (rest > room)
                {
                    m_writeBuff->Write(write, read, front.data.Data() + front.offset, room);
                    front.offset += room;
                }
                else
                {
                    if (rest > 0) m_writeBuff->Write(write, read, front.data.Data() + front.offset, rest);
                    m_sendQueue.pop_front();
                }
            }
            if (m_sendBuffEmptyPending)
            {
                m_sendBuffEmptyPending = false;
                PostEvent(Event::SendBuffEmpty());
            }
            return true;
        }

        QSharedMemory m_mem;
        State m_state = State::Initial;
        std::wstring m_reason;
        ClientProfile m_profile;
        bool m_isServer;
        std::uint8_t* m_pHeader = nullptr;
        std::unique_ptr<Buff> m_writeBuff;
        std::unique_ptr<Buff> m_readBuff;
        std::deque<QueueItem> m_sendQueue;
        bool m_sendBuffEmptyPending = false;
        std::unique_ptr<TickInfo> m_tickInfo;
        std::chrono::steady_clock::time_point m_openStart;
        iCore::MsgTimerEx m_timer;
    };

    // Queued cross-thread calls of plain functions carry this type by name.
    void RegisterMetaTypes()
    {
        using Fn = boost::function<void()>;
        QMetaType::registerNormalizedType(
            "boost::function<void ()>", [](void* p) { static_cast<Fn*>(p)->~Fn(); },
            [](void* where, const void* copy) -> void* {
                return copy != nullptr ? new (where) Fn(*static_cast<const Fn*>(copy)) : new (where) Fn();
            },
            int(sizeof(Fn)), QMetaType::NeedsConstruction | QMetaType::NeedsDestruction, nullptr);
    }

    const Utils::DelayInit g_metaTypes(&RegisterMetaTypes, 0);
}

namespace QtSharedMemTransp
{
    std::unique_ptr<ITransp> CreateServer(const ServerProfile& profile) { return std::make_unique<Transp>(profile); }

    std::unique_ptr<ITransp> CreateClient(const ClientProfile& profile) { return std::make_unique<Transp>(profile); }
}
