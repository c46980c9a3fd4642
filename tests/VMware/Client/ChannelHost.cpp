/*
 * Static functions in HostCalls play the client's channel functions and find their host through
 * one process-wide pointer, since their plain C signatures carry no object. They take the host's
 * mutex, count or record the call, and answer with what the test scripted. The callbacks handed
 * over at init and open are kept in the host; DeliverInit and DeliverOpen copy them under the lock
 * and call them after releasing it, so a callback can call straight back into the host. The order
 * is: construct the host, hand out a table, let the plug-in register and open, then deliver
 * events. Delivering earlier throws.
 */
#include "ChannelHost.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace VcTestHost
{
    namespace
    {
        // Set by the constructor and cleared by the destructor, with no lock around it. The host
        // therefore has to exist before another thread calls a client function and outlive the
        // last such call.
        ChannelHost* g_host = nullptr;

        // What the host answers a call that carries another init handle than its own.
        constexpr VC_UINT c_badInitHandle = 100;

        // Without a host there is no lock, script or record to work with, so the process ends here
        // after naming the cause on stderr.
        ChannelHost& Host()
        {
            if (g_host == nullptr)
            {
                std::cerr << "ChannelHost: client function called without a host" << std::endl;
                std::abort();
            }
            return *g_host;
        }
    }

    // The client's functions as the plug-in calls them.
    struct HostCalls
    {
        // Reads one definition whatever channelCount says; the count is only recorded. A null
        // definition leaves the name empty and the options 0.
        static InitRecord Record(PCHANNEL_DEF pChannel, std::int32_t channelCount, VC_ULONG versionRequested,
                                 bool hasProc)
        {
            InitRecord r;
            if (pChannel != nullptr)
            {
                // The explicit length keeps the terminator and the bytes behind it, so a test can
                // check the padding, and a name that fills the array is not read past its end.
                r.rawName.assign(pChannel->name, sizeof(pChannel->name));
                r.options = pChannel->options;
            }
            r.channelCount = channelCount;
            r.version = versionRequested;
            r.hasEventProc = hasProc;
            return r;
        }

        // The attempt is counted and recorded before its outcome is decided, so InitCalls and
        // LastInit show refused and throwing calls too. On those paths neither the handle nor the
        // callback is stored.
        static VC_UINT Init(void** ppInitHandle, PCHANNEL_DEF pChannel, std::int32_t channelCount,
                            VC_ULONG versionRequested, PCHANNEL_INIT_EVENT_FN proc)
        {
            ChannelHost& h = Host();
            std::lock_guard<std::mutex> lock(h.m_mutex);
            ++h.m_initCalls;
            h.m_lastInit = Record(pChannel, channelCount, versionRequested, proc != nullptr);
            // The lock guard releases the mutex while the exception unwinds, so the host can still
            // be used afterwards.
            if (h.m_initThrows) throw std::runtime_error("client failure inside VirtualChannelInit");
            if (h.m_initResult != CHANNEL_RC_OK) return h.m_initResult;
            *ppInitHandle = &h.m_initToken;
            h.m_initProc = proc;
            return CHANNEL_RC_OK;
        }

        // Here the init handle comes in from the caller instead of being handed out, so it is
        // compared with the address of m_initToken. A refused call still replaces the last init
        // record.
        static VC_UINT InitEx(void* pUserData, void* clientContext, void* pInitHandle, PCHANNEL_DEF pChannel,
                              std::int32_t channelCount, VC_ULONG versionRequested, PCHANNEL_INIT_EVENT_EX_FN proc)
        {
            ChannelHost& h = Host();
            std::lock_guard<std::mutex> lock(h.m_mutex);
            ++h.m_initCalls;
            InitRecord r = Record(pChannel, channelCount, versionRequested, proc != nullptr);
            r.extended = true;
            r.userData = pUserData;
            r.clientContext = clientContext;
            h.m_lastInit = r;
            // Checked ahead of the scripted throw and result: a foreign handle gets
            // c_badInitHandle even when SetInitThrows is on.
            if (pInitHandle != &h.m_initToken)
            {
                ++h.m_foreignHandleCalls;
                return c_badInitHandle;
            }
            if (h.m_initThrows) throw std::runtime_error("client failure inside VirtualChannelInitEx");
            if (h.m_initResult != CHANNEL_RC_OK) return h.m_initResult;
            h.m_initProcEx = proc;
            // This one pointer goes to both the init and the open callbacks, as OpenEx takes no
            // user data of its own.
            h.m_userData = pUserData;
            return CHANNEL_RC_OK;
        }

        // The handle and the callback are both stored before the message at open goes out, because
        // that message travels through the stored callback while the caller is still waiting for
        // this function.
        static VC_UINT Open(void* pInitHandle, VC_HANDLE* pOpenHandle, char* pChannelName,
                            PCHANNEL_OPEN_EVENT_FN proc)
        {
            ChannelHost& h = Host();
            {
                std::lock_guard<std::mutex> lock(h.m_mutex);
                ++h.m_openCalls;
                h.m_lastOpenName = pChannelName != nullptr ? std::string(pChannelName) : std::string();
                if (pInitHandle != &h.m_initToken) return c_badInitHandle;
                if (h.m_openResult != CHANNEL_RC_OK) return h.m_openResult;
                *pOpenHandle = ChannelHost::c_openHandle;
                h.m_openProc = proc;
            }
            h.DeliverMessageAtOpen();
            return CHANNEL_RC_OK;
        }

        static VC_UINT OpenEx(void* pInitHandle, VC_HANDLE* pOpenHandle, char* pChannelName,
                              PCHANNEL_OPEN_EVENT_EX_FN proc)
        {
            ChannelHost& h = Host();
            std::unique_lock<std::mutex> lock(h.m_mutex);
            ++h.m_openCalls;
            h.m_lastOpenName = pChannelName != nullptr ? std::string(pChannelName) : std::string();
            if (pInitHandle != &h.m_initToken)
            {
                ++h.m_foreignHandleCalls;
                return c_badInitHandle;
            }
            if (h.m_openResult != CHANNEL_RC_OK) return h.m_openResult;
            *pOpenHandle = ChannelHost::c_openHandle;
            h.m_openProcEx = proc;
            // The mutex is not recursive. DeliverMessageAtOpen locks it again and then waits for a
            // thread that locks it too, so holding it here would deadlock.
            lock.unlock();
            h.DeliverMessageAtOpen();
            return CHANNEL_RC_OK;
        }

        // Only counts. The callbacks stay registered, so a test can still deliver events after the
        // close.
        static VC_UINT Close(VC_HANDLE)
        {
            ChannelHost& h = Host();
            std::lock_guard<std::mutex> lock(h.m_mutex);
            ++h.m_closeCalls;
            return CHANNEL_RC_OK;
        }

        static VC_UINT CloseEx(void* pInitHandle, VC_HANDLE openHandle)
        {
            {
                ChannelHost& h = Host();
                std::lock_guard<std::mutex> lock(h.m_mutex);
                if (pInitHandle != &h.m_initToken)
                {
                    ++h.m_foreignHandleCalls;
                    return c_badInitHandle;
                }
            }
            // The block above has released the mutex, which Close takes again. A refused call does
            // not reach the close count.
            return Close(openHandle);
        }

        // Stores the write with a copy of its bytes, so later changes to the caller's buffer do
        // not show in the record. The user data is what WriteResult must hand back to name this
        // write.
        static VC_UINT Write(VC_HANDLE openHandle, void* pData, VC_ULONG dataLength, void* pUserData)
        {
            ChannelHost& h = Host();
            bool completeNow = false;
            {
                std::lock_guard<std::mutex> lock(h.m_mutex);
                // A refused write leaves no record, so WriteCount and WaitForWrites see accepted
                // writes only.
                if (h.m_writeResult != CHANNEL_RC_OK) return h.m_writeResult;
                WriteRecord w;
                w.handle = openHandle;
                const auto* p = static_cast<const std::uint8_t*>(pData);
                w.data.assign(p, p + dataLength);
                w.userData = pUserData;
                h.m_writes.push_back(std::move(w));
                completeNow = h.m_completeAtOnce;
            }
            // Notified after the unlock, so a woken waiter does not run straight into a held
            // mutex.
            h.m_writeCv.notify_all();
            // Runs the plug-in's open callback on this thread before the write has returned.
            // DeliverOpen locks the mutex, so this has to stay outside the block above.
            if (completeNow) h.WriteResult(pUserData, true);
            return CHANNEL_RC_OK;
        }

        static VC_UINT WriteEx(void* pInitHandle, VC_HANDLE openHandle, void* pData, VC_ULONG dataLength,
                               void* pUserData)
        {
            {
                ChannelHost& h = Host();
                std::lock_guard<std::mutex> lock(h.m_mutex);
                if (pInitHandle != &h.m_initToken)
                {
                    ++h.m_foreignHandleCalls;
                    return c_badInitHandle;
                }
            }
            return Write(openHandle, pData, dataLength, pUserData);
        }
    };

    ChannelHost::ChannelHost()
    {
        // When this throws, the destructor does not run for the second object, so g_host keeps
        // pointing at the first.
        if (g_host != nullptr) throw std::logic_error("one ChannelHost per process at a time");
        g_host = this;
    }

    ChannelHost::~ChannelHost()
    {
        // Unloading comes before g_host is cleared, so library code that runs during dlclose can
        // still reach the host.
        Unload();
        g_host = nullptr;
    }

    // A missing entry function sets the error text and unloads the library again, so no
    // half-loaded state stays behind.
    bool ChannelHost::Load(const std::string& path, std::string& error, bool needExtended)
    {
        // RTLD_NOW resolves functions at load time, so a missing symbol is reported here rather
        // than at its first call. RTLD_LOCAL keeps the library's symbols from serving libraries
        // loaded later.
        m_library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_library == nullptr)
        {
            // dlerror may return null, and a std::string must not be assigned from a null pointer.
            const char* e = ::dlerror();
            error = e != nullptr ? e : "dlopen failed";
            return false;
        }
        m_entry = reinterpret_cast<PVIRTUALCHANNELENTRY>(::dlsym(m_library, "VirtualChannelEntry"));
        if (m_entry == nullptr)
        {
            error = "no VirtualChannelEntry";
            Unload();
            return false;
        }
        m_entryEx = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(::dlsym(m_library, "VirtualChannelEntryEx"));
        // Without needExtended a missing extended entry is accepted; m_entryEx stays null and
        // CallEntryEx throws.
        if (needExtended && m_entryEx == nullptr)
        {
            error = "no VirtualChannelEntryEx";
            Unload();
            return false;
        }
        return true;
    }

    // Can be repeated, as a null handle is skipped. The entry pointers are cleared because they
    // point into the library's code.
    void ChannelHost::Unload()
    {
        if (m_library != nullptr) ::dlclose(m_library);
        m_library = nullptr;
        m_entry = nullptr;
        m_entryEx = nullptr;
    }

    // No lock is held during the call, because the entry may call Init through the table, and Init
    // takes the mutex.
    VC_BOOL ChannelHost::CallEntry(PCHANNEL_ENTRY_POINTS table)
    {
        if (m_entry == nullptr) throw std::logic_error("no library loaded");
        return m_entry(table);
    }

    VC_BOOL ChannelHost::CallEntryEx(PCHANNEL_ENTRY_POINTS_EX table, void* initHandle)
    {
        if (m_entryEx == nullptr) throw std::logic_error("no library with VirtualChannelEntryEx loaded");
        return m_entryEx(table, initHandle);
    }

    CHANNEL_ENTRY_POINTS_EX ChannelHost::TableEx() const
    {
        // Value-initialisation makes every field not set below zero or null.
        CHANNEL_ENTRY_POINTS_EX t{};
        t.cbSize = sizeof(t);
        t.protocolVersion = 1;
        t.pVirtualChannelInitEx = &HostCalls::InitEx;
        t.pVirtualChannelOpenEx = &HostCalls::OpenEx;
        t.pVirtualChannelCloseEx = &HostCalls::CloseEx;
        t.pVirtualChannelWriteEx = &HostCalls::WriteEx;
        return t;
    }

    // The table does not refer to this object: its functions look up g_host at each call, so a
    // copy works for whichever host is alive then.
    CHANNEL_ENTRY_POINTS ChannelHost::Table() const
    {
        CHANNEL_ENTRY_POINTS t{};
        t.cbSize = sizeof(t);
        t.protocolVersion = 1;
        t.pVirtualChannelInit = &HostCalls::Init;
        t.pVirtualChannelOpen = &HostCalls::Open;
        t.pVirtualChannelClose = &HostCalls::Close;
        t.pVirtualChannelWrite = &HostCalls::Write;
        return t;
    }

    // The result holds for each later Init or InitEx until it is set again, not just for the next
    // one.
    void ChannelHost::SetInitResult(VC_UINT rc)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initResult = rc;
    }

    void ChannelHost::SetOpenResult(VC_UINT rc)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openResult = rc;
    }

    void ChannelHost::SetWriteResult(VC_UINT rc)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeResult = rc;
    }

    void ChannelHost::SetInitThrows(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initThrows = on;
    }

    void ChannelHost::SetCompleteWritesAtOnce(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_completeAtOnce = on;
    }

    void ChannelHost::SetMessageAtOpen(const std::vector<std::uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messageAtOpen = bytes;
    }

    // The swap takes the message out under the lock, so one successful open delivers it and the
    // next finds nothing. An empty message counts as none.
    void ChannelHost::DeliverMessageAtOpen()
    {
        std::vector<std::uint8_t> bytes;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bytes.swap(m_messageAtOpen);
        }
        if (bytes.empty()) return;
        std::thread other([this, &bytes] { Message(bytes); });
        // The join keeps the captured reference to bytes valid and makes the open wait for the
        // callback. A plug-in that held a lock across its open and needed it in the data callback
        // would hang here.
        other.join();
    }

    int ChannelHost::InitCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_initCalls;
    }

    int ChannelHost::OpenCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_openCalls;
    }

    int ChannelHost::CloseCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closeCalls;
    }

    int ChannelHost::ForeignHandleCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_foreignHandleCalls;
    }

    // A copy of the latest attempt, refused ones included.
    InitRecord ChannelHost::LastInit() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastInit;
    }

    std::string ChannelHost::LastOpenName() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastOpenName;
    }

    // A copy, so a test can look through it while writes go on. Records are only appended, so an
    // index keeps naming the same write.
    std::vector<WriteRecord> ChannelHost::Writes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes;
    }

    std::size_t ChannelHost::WriteCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_writes.size();
    }

    bool ChannelHost::WaitForWrites(std::size_t n, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before waiting, so writes already made are enough, and again
        // after each wake-up, so a spurious one does no harm.
        return m_writeCv.wait_for(lock, timeout, [&] { return m_writes.size() >= n; });
    }

    // The callback runs without the lock because a connect event may make the plug-in call Open,
    // which takes the same mutex.
    void ChannelHost::DeliverInit(void* initHandle, VC_UINT event, void* data, VC_UINT length)
    {
        PCHANNEL_INIT_EVENT_FN proc = nullptr;
        PCHANNEL_INIT_EVENT_EX_FN procEx = nullptr;
        void* userData = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            proc = m_initProc;
            procEx = m_initProcEx;
            userData = m_userData;
        }
        // The extended callback wins if both kinds have been registered.
        if (procEx != nullptr)
            procEx(userData, initHandle, event, data, length);
        else if (proc != nullptr)
            proc(initHandle, event, data, length);
        else
            throw std::logic_error("no init event function registered");
    }

    // The handle is passed on unchecked, which lets RawOpenEvent send one the plug-in does not
    // own.
    void ChannelHost::DeliverOpen(VC_HANDLE openHandle, VC_UINT event, void* data, std::uint32_t length,
                                  std::uint32_t total, std::uint32_t flags)
    {
        PCHANNEL_OPEN_EVENT_FN proc = nullptr;
        PCHANNEL_OPEN_EVENT_EX_FN procEx = nullptr;
        void* userData = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            proc = m_openProc;
            procEx = m_openProcEx;
            userData = m_userData;
        }
        if (procEx != nullptr)
            procEx(userData, openHandle, event, data, length, total, flags);
        else if (proc != nullptr)
            proc(openHandle, event, data, length, total, flags);
        else
            throw std::logic_error("channel never opened");
    }

    void ChannelHost::InitEvent(VC_UINT event, const void* data, VC_UINT length)
    {
        DeliverInit(&m_initToken, event, const_cast<void*>(data), length);
    }

    void ChannelHost::Connect(const std::string& server)
    {
        // The length includes the terminator: "desktop" is sent with length 8.
        InitEvent(CHANNEL_EVENT_CONNECTED, server.c_str(), static_cast<VC_UINT>(server.size() + 1));
    }

    void ChannelHost::Chunk(const void* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags)
    {
        DeliverOpen(c_openHandle, CHANNEL_EVENT_DATA_RECEIVED, const_cast<void*>(data), length, total, flags);
    }

    // Every chunk carries the whole message's size as total. Ten bytes with sizes {4, 6} go out as
    // 4 bytes from offset 0 with FIRST, then 6 bytes from offset 4 with LAST, both with total 10.
    // The sizes are not checked, so the caller keeps their sum within bytes.size().
    void ChannelHost::Message(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint32_t>& chunkSizes)
    {
        const auto total = static_cast<std::uint32_t>(bytes.size());
        // An empty message still makes one chunk, of length 0 with both flags.
        std::vector<std::uint32_t> sizes = chunkSizes.empty() ? std::vector<std::uint32_t>{total} : chunkSizes;
        std::uint32_t offset = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            std::uint32_t flags = 0;
            if (i == 0) flags |= CHANNEL_FLAG_FIRST;
            if (i + 1 == sizes.size()) flags |= CHANNEL_FLAG_LAST;
            Chunk(bytes.data() + offset, sizes[i], total, flags);
            offset += sizes[i];
        }
    }

    // The write's user data travels in the data parameter, with length, total and flags 0, so the
    // receiver can tell which write has ended.
    void ChannelHost::WriteResult(void* userData, bool completed)
    {
        DeliverOpen(c_openHandle, completed ? CHANNEL_EVENT_WRITE_COMPLETE : CHANNEL_EVENT_WRITE_CANCELLED, userData,
                    0, 0, 0);
    }

    void ChannelHost::RawInitEvent(void* initHandle, VC_UINT event) { DeliverInit(initHandle, event, nullptr, 0); }

    void ChannelHost::RawOpenEvent(VC_HANDLE openHandle, VC_UINT event, const void* data, std::uint32_t length,
                                   std::uint32_t total, std::uint32_t flags)
    {
        DeliverOpen(openHandle, event, const_cast<void*>(data), length, total, flags);
    }

    // Counters(1, 2) gives 01 00 00 00 02 00 00 00. Distinct values let a test see which part of a
    // stream it received.
    std::vector<std::uint8_t> Counters(std::uint32_t first, std::uint32_t count)
    {
        std::vector<std::uint8_t> out;
        out.reserve(count * 4);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            const std::uint32_t v = first + i;
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
        return out;
    }
}
