#pragma once

// The plug-in's one object over the client's channel functions: registers and opens the
// channel, reassembles received chunks into messages, keeps the writes in flight and the
// objects that live until the client terminates the channel.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "SonorelControl/SncTransport.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "VMware/Client/ClientObjects.h"
#include "VMware/Shared/VChannelApi.h"
#include "VdiCommon/ILowLevelTransport.h"

namespace iCore { class MsgThread; }
namespace CvLogV2 { class Log; }

namespace VMware::Client
{
    class LowLevelTransport;

    // One write in flight: the bytes the client reads until it reports the result.
    struct SendItem
    {
        Utils::ByteArray bytes;
        // Posts the result to the transport that sent it; empty once that transport is gone.
        VdiCommon::ILowLevelTransport::SendCallback wrapper;
        const LowLevelTransport* owner = nullptr;
    };

    class DriverCore
    {
    public:
        explicit DriverCore(PCHANNEL_ENTRY_POINTS pEntryPoints);
        ~DriverCore();
        DriverCore(const DriverCore&) = delete;
        DriverCore& operator=(const DriverCore&) = delete;

        void ConnectionEventProcImpl(void* connectionHandle, VC_UINT event, void* pData, VC_UINT dataLength);
        void ChannelEventProcImpl(VC_HANDLE channelHandle, VC_UINT event, void* pData, std::uint32_t dataLength,
                                  std::uint32_t totalLength, std::uint32_t dataFlags);

        // Also arms the tear-down at the end of the calling thread (DriverCore.cpp).
        void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> obj);
        void ClearClientObjects() { m_clientObjects.Clear(*m_log); }
        bool HasClientObjects() const { return !m_clientObjects.Empty(); }

        // The transport's side; all on the transport's thread.
        void RegisterTransport(LowLevelTransport* transport);
        void UnregisterTransport(LowLevelTransport* transport);
        void Send(LowLevelTransport& transport, const Utils::ByteArray& data,
                  const VdiCommon::ILowLevelTransport::SendCallback& wrapper);
        void ApplyWriteResult(LowLevelTransport& transport, VC_UINT event, void* pUserData);
        void Start(LowLevelTransport& transport);

        CvLogV2::Log& Log() { return *m_log; }

    private:
        VC_HANDLE ChannelHandle() const;
        void SetChannelHandle(VC_HANDLE handle);
        void PostState();
        void OnDataReceived(const void* pData, std::uint32_t dataLength, std::uint32_t totalLength,
                            std::uint32_t flags);
        void OnWriteCompleted(VC_UINT event, void* pUserData);
        void DropMessage();

        const CHANNEL_ENTRY_POINTS m_entryPoints;
        void* m_connectionHandle = nullptr;
        std::unique_ptr<CvLogV2::Log> m_log;
        ClientObjects m_clientObjects;
        // The open handle, 0 while the channel is not open. The client writes it inside
        // VirtualChannelOpen; ours are atomic accesses (std::atomic_ref), as the client's
        // threads and the transport's thread share it.
        alignas(std::atomic_ref<VC_HANDLE>::required_alignment) VC_HANDLE m_channelHandle = 0;

        // Guards the registered transport and the writes in flight, which the client's
        // threads and the transport's thread share.
        std::mutex m_mutex;
        LowLevelTransport* m_transport = nullptr;
        std::list<SendItem> m_sendDataList;

        // Reassembly, on the thread that delivers open events.
        Utils::ByteArray m_buffer;
        std::uint32_t m_announcedLength = 0;
        bool m_inMessage = false;
        // After a broken message: its further chunks are dropped up to its LAST.
        bool m_discarding = false;
    };


    // The core of the process; a fatal assertion when there is none.
    DriverCore& TheDriverCore();

    // Validates the table and creates the driver core, which registers the channel.
    bool InitDriverInstance(PCHANNEL_ENTRY_POINTS pEntryPoints);

    // After a start that refused the plug-in once the channel was registered: the channel's
    // callbacks do nothing from now on, and the client objects (the start's hooks and log
    // set-up among them) are destroyed.
    void RetireDriverInstance();

    // Hands an object that must live until the client terminates the channel to the driver
    // core; the objects are destroyed in the order they were added.
    void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> obj);

    // The channel side of the bridge: the session adapter, as a client, over the channel's
    // low-level transport. On the message thread that is to own it.
    std::unique_ptr<SonorelControl::ISncTransp> CreateChannelTransport(iCore::MsgThread& thread, CvLogV2::Log& parentLog,
                                                                       SonorelControl::ISncTranspEvents& events);
}
