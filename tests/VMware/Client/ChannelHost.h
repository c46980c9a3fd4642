#pragma once

// Plays the desktop client's side of the virtual channel API for tests: hands out a table of
// channel functions, records what the plug-in registers, opens and writes, and lets the test
// deliver init events, data chunks and write results. It can load the plug-in with dlopen
// and call its entry, or give its table to code linked into the test itself. It plays the
// classic table or the extended one (init handle in every call, user data in every callback),
// whichever was used to register the channel.
//
// The client functions are plain C functions, so one host is active per process at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "VMware/Shared/VChannelApiEx.h"

namespace VcTestHost
{
    struct InitRecord
    {
        std::string rawName;            // all 8 bytes of the channel definition's name
        VC_ULONG options = 0;
        std::int32_t channelCount = 0;
        VC_ULONG version = 0;
        bool hasEventProc = false;
        bool extended = false;          // registered through the extended table
        void* userData = nullptr;       // extended: what the callbacks get back
        void* clientContext = nullptr;  // extended
    };

    struct WriteRecord
    {
        VC_HANDLE handle = 0;
        std::vector<std::uint8_t> data;
        void* userData = nullptr;
    };

    class ChannelHost
    {
    public:
        ChannelHost();
        ~ChannelHost();
        ChannelHost(const ChannelHost&) = delete;
        ChannelHost& operator=(const ChannelHost&) = delete;

        // The plug-in as a shared library.
        bool Load(const std::string& path, std::string& error, bool needExtended = false);
        void Unload();
        // Calls the loaded VirtualChannelEntry with the given table (may be null).
        VC_BOOL CallEntry(PCHANNEL_ENTRY_POINTS table);
        // Calls the loaded VirtualChannelEntryEx (false from Load when it is missing and asked for).
        VC_BOOL CallEntryEx(PCHANNEL_ENTRY_POINTS_EX table, void* initHandle);

        // A table with all four functions; copy it to null an entry.
        CHANNEL_ENTRY_POINTS Table() const;
        // The extended table and the init handle that goes with it.
        CHANNEL_ENTRY_POINTS_EX TableEx() const;
        void* InitHandle() { return &m_initToken; }

        // Scripted answers of the client functions.
        void SetInitResult(VC_UINT rc);
        void SetOpenResult(VC_UINT rc);
        void SetWriteResult(VC_UINT rc);
        // VirtualChannelInit raises a C++ exception instead of answering.
        void SetInitThrows(bool on);
        // Each write is reported complete from inside VirtualChannelWrite itself.
        void SetCompleteWritesAtOnce(bool on);
        // The next open delivers this message on another thread of the client as soon as the
        // handle is written, before VirtualChannelOpen returns.
        void SetMessageAtOpen(const std::vector<std::uint8_t>& bytes);
        static constexpr VC_HANDLE c_openHandle = 0x51;

        // What the plug-in did.
        int InitCalls() const;
        int OpenCalls() const;
        int CloseCalls() const;
        // Extended calls made with another init handle than the host's (refused).
        int ForeignHandleCalls() const;
        InitRecord LastInit() const;
        std::string LastOpenName() const;
        std::vector<WriteRecord> Writes() const;
        std::size_t WriteCount() const;
        // Waits until at least n writes were made; false on time-out.
        bool WaitForWrites(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

        // The client's role. Each call runs on the calling thread.
        void InitEvent(VC_UINT event, const void* data = nullptr, VC_UINT length = 0);
        void Connect(const std::string& server = "desktop");
        void Disconnect() { InitEvent(CHANNEL_EVENT_DISCONNECTED); }
        void Terminate() { InitEvent(CHANNEL_EVENT_TERMINATED); }
        void Chunk(const void* data, std::uint32_t length, std::uint32_t total, std::uint32_t flags);
        // One message in chunks of the given sizes (one chunk when none are given).
        void Message(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint32_t>& chunkSizes = {});
        void WriteResult(void* userData, bool completed);
        // Raw events with handles of the test's choice.
        void RawInitEvent(void* initHandle, VC_UINT event);
        void RawOpenEvent(VC_HANDLE openHandle, VC_UINT event, const void* data, std::uint32_t length,
                          std::uint32_t total, std::uint32_t flags);

    private:
        friend struct HostCalls;

        void DeliverInit(void* initHandle, VC_UINT event, void* data, VC_UINT length);
        // After a successful open, outside the lock: the message asked for, if any.
        void DeliverMessageAtOpen();
        void DeliverOpen(VC_HANDLE openHandle, VC_UINT event, void* data, std::uint32_t length, std::uint32_t total,
                         std::uint32_t flags);

        mutable std::mutex m_mutex;
        mutable std::condition_variable m_writeCv;
        void* m_library = nullptr;
        PVIRTUALCHANNELENTRY m_entry = nullptr;
        PVIRTUALCHANNELENTRYEX m_entryEx = nullptr;

        VC_UINT m_initResult = CHANNEL_RC_OK;
        VC_UINT m_openResult = CHANNEL_RC_OK;
        VC_UINT m_writeResult = CHANNEL_RC_OK;
        bool m_completeAtOnce = false;
        bool m_initThrows = false;
        std::vector<std::uint8_t> m_messageAtOpen;

        int m_initCalls = 0;
        int m_openCalls = 0;
        int m_closeCalls = 0;
        int m_foreignHandleCalls = 0;
        InitRecord m_lastInit;
        std::string m_lastOpenName;
        std::vector<WriteRecord> m_writes;

        int m_initToken = 0;    // its address is the init handle
        PCHANNEL_INIT_EVENT_FN m_initProc = nullptr;
        PCHANNEL_OPEN_EVENT_FN m_openProc = nullptr;
        PCHANNEL_INIT_EVENT_EX_FN m_initProcEx = nullptr;
        PCHANNEL_OPEN_EVENT_EX_FN m_openProcEx = nullptr;
        void* m_userData = nullptr;
    };

    // Little-endian 32-bit counters from `first` on, `count` of them.
    std::vector<std::uint8_t> Counters(std::uint32_t first, std::uint32_t count);
}
