#include "VMware/Client/DriverCore.h"

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "VMware/Client/LowLevelTransport.h"
#include "VMware/Shared/ArrCopy.h"
#include "VMware/Shared/Constants.h"
#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"

namespace VMware::Client
{
    namespace
    {
        namespace Constants = Shared::Constants;
        using VdiCommon::SendDataRes;

        const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

        // Once the list of writes in flight grows past this, the client is not keeping up.
        constexpr std::size_t c_sendListWarnSize = 32;
        std::atomic<bool> g_sendListWarned{false};

        // The one core of the process; the client's callbacks reach it through here.
        std::unique_ptr<DriverCore> g_core;
        // Set when the start refused the plug-in after registering the channel: the core
        // stays (a callback may be running) but answers nothing any more.
        std::atomic<bool> g_inert{false};

        void ConnectionEventProc(void* pInitHandle, VC_UINT event, void* pData, VC_UINT dataLength);
        void ChannelOpenEventProc(VC_HANDLE openHandle, VC_UINT event, void* pData, std::uint32_t dataLength,
                                  std::uint32_t totalLength, std::uint32_t dataFlags);

        void OnEntryThreadEnd();

        // Armed on the thread that started the plug-in. A client that returns from main (or
        // calls exit) without the terminate event ends that thread first, and a thread's own
        // objects go before any static object of the process: the client objects are torn
        // down there, so their threads stop while every static they use still exists. (Left to
        // the core's static pointer, they went only after the statics made since the start,
        // such as the timer's tick source and enum tables, were destroyed under them.)
        struct EntryThreadGuard
        {
            bool armed = false;
            ~EntryThreadGuard()
            {
                if (armed) OnEntryThreadEnd();
            }
        };
        thread_local EntryThreadGuard t_entryThreadGuard;
    }

    void DriverCore::AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> obj)
    {
        m_clientObjects.Add(std::move(obj));
        // Objects are added on one thread only (the registry asserts it): the one that started.
        t_entryThreadGuard.armed = true;
    }

    DriverCore::DriverCore(PCHANNEL_ENTRY_POINTS pEntryPoints)
        : m_entryPoints(*[pEntryPoints] {
              ESS_ASSERT(pEntryPoints);
              return pEntryPoints;
          }()),
          m_log(std::make_unique<CvLogV2::Log>(CvLogV2::GetRootLog(), "DriverCore"))
    {
        CHANNEL_DEF def;
        Shared::ArrCopy(def.name, Constants::c_channelName);
        def.options = 0;
        const VC_UINT rc = m_entryPoints.pVirtualChannelInit(&m_connectionHandle, &def, 1,
                                                             VIRTUAL_CHANNEL_VERSION_WIN2000, &ConnectionEventProc);
        if (rc != CHANNEL_RC_OK)
        {
            const std::string text =
                fmt::format("CreateDriver VirtualChannelInit '{}' failed: {}", Constants::c_channelName, rc);
            ESS_THROW_MSG(ESS::Exception, std::wstring(text.begin(), text.end()));
        }
        m_log->Add(Tags().Info, "CreateDriver VirtualChannelInit '{}' OK", std::string(Constants::c_channelName));
    }

    VC_HANDLE DriverCore::ChannelHandle() const
    {
        return std::atomic_ref<VC_HANDLE>(const_cast<VC_HANDLE&>(m_channelHandle)).load();
    }

    void DriverCore::SetChannelHandle(VC_HANDLE handle)
    {
        std::atomic_ref<VC_HANDLE>(m_channelHandle).store(handle);
    }

    DriverCore::~DriverCore()
    {
        // The client objects go first: a transport among them unregisters from a whole core.
        m_clientObjects.Clear(*m_log);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendDataList.clear();
    }

    void DriverCore::ConnectionEventProcImpl(void* connectionHandle, VC_UINT event, void* pData,
                                             VC_UINT dataLength)
    {
        if (connectionHandle != m_connectionHandle)
        {
            m_log->Add(Tags().Error, "ConnectionEventProc foreign init handle, event {} ignored", event);
            return;
        }

        switch (event)
        {
        case CHANNEL_EVENT_INITIALIZED:
            m_log->Add(Tags().Info, "ConnectionEventProc Remote side initialized");
            break;

        case CHANNEL_EVENT_CONNECTED:
        {
            // A repeated connect must not reopen the channel under its live handle.
            if (ChannelHandle() != 0)
            {
                m_log->Add(Tags().Warning, "ConnectionEventProc connect while the channel is open, ignored");
                break;
            }
            char name[CHANNEL_NAME_LEN + 1];
            Shared::ArrCopy(name, Constants::c_channelName);
            // The client writes the handle straight into ours inside the open, before it can
            // deliver data on it: what it delivers before the open returns is not taken for a
            // foreign handle's.
            const VC_UINT rc =
                m_entryPoints.pVirtualChannelOpen(connectionHandle, &m_channelHandle, name, &ChannelOpenEventProc);
            if (rc != CHANNEL_RC_OK)
            {
                SetChannelHandle(0);
                m_log->Add(Tags().Error, "ConnectionEventProc VirtualChannelOpen '{}' failed: {}",
                           std::string(Constants::c_channelName), rc);
                break;
            }
            // The client's data need not be terminated: nothing is read beyond the length it
            // gives, so no length gives no name.
            std::string server;
            if (pData != nullptr && dataLength != 0)
            {
                const char* p = static_cast<const char*>(pData);
                server.assign(p, ::strnlen(p, dataLength));
            }
            m_log->Add(Tags().Info, "ConnectionEventProc VirtualChannelOpen '{}' OK, server: {}",
                       std::string(Constants::c_channelName), server);
            PostState();
            break;
        }

        case CHANNEL_EVENT_DISCONNECTED:
            m_log->Add(Tags().Info, "ConnectionEventProc Disconnected");
            SetChannelHandle(0);
            PostState();
            break;

        case CHANNEL_EVENT_TERMINATED:
        {
            m_log->Add(Tags().Info, "ConnectionEventProc The client has been terminated");
            bool pending = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                pending = !m_sendDataList.empty();
            }
            if (pending) m_log->Add(Tags().Warning, "Send data list isn't empty");
            if (!m_clientObjects.Clear(*m_log))
                m_log->Add(Tags().Warning, "ConnectionEventProc repeated terminate event ignored");
            break;
        }

        default:
            m_log->Add(Tags().Info, "ConnectionEventProc eventType: {}", event);
            break;
        }
    }

    void DriverCore::PostState()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_transport == nullptr)
        {
            m_log->Add(Tags().Info, "Connection happened before listener connected");
            return;
        }
        m_transport->PostState(ChannelHandle() != 0);
    }

    void DriverCore::ChannelEventProcImpl(VC_HANDLE channelHandle, VC_UINT event, void* pData,
                                          std::uint32_t dataLength, std::uint32_t totalLength,
                                          std::uint32_t dataFlags)
    {
        if (channelHandle != ChannelHandle())
        {
            m_log->Add(Tags().Error, "ChannelEventProc foreign open handle {}, event {} ignored", channelHandle,
                       event);
            return;
        }
        switch (event)
        {
        case CHANNEL_EVENT_DATA_RECEIVED: OnDataReceived(pData, dataLength, totalLength, dataFlags); break;
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED: OnWriteCompleted(event, pData); break;
        default: break;
        }
    }

    void DriverCore::DropMessage()
    {
        m_buffer = Utils::ByteArray();
        m_inMessage = false;
        m_announcedLength = 0;
    }

    void DriverCore::OnDataReceived(const void* pData, std::uint32_t dataLength, std::uint32_t totalLength,
                                    std::uint32_t flags)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_transport == nullptr)
            {
                m_log->Add(Tags().Warning, "Data received but there wasn't initializing, ignore the data");
                return;
            }
        }

        const bool first = (flags & CHANNEL_FLAG_FIRST) != 0;
        const bool last = (flags & CHANNEL_FLAG_LAST) != 0;

        // What the far end or the client sends must never end the host process: chunks that
        // break the contract are logged and their message dropped.
        if (pData == nullptr || dataLength == 0)
        {
            m_log->Add(Tags().Error, "Data chunk without data (length {}), dropped", dataLength);
            return;
        }
        if (first) m_discarding = false;
        if (m_discarding)
        {
            if (last) m_discarding = false;
            return;
        }
        if (totalLength == 0 || totalLength > Constants::c_defaultBufferLength)
        {
            m_log->Add(Tags().Error, "Message of {} bytes is outside 1..{}, dropped", totalLength,
                       Constants::c_defaultBufferLength);
            DropMessage();
            m_discarding = !last;
            return;
        }

        if (first)
        {
            if (m_inMessage)
                m_log->Add(Tags().Warning, "Message of {} bytes left incomplete at {} bytes, dropped",
                           m_announcedLength, m_buffer.Size());
            m_buffer = Utils::ByteArray(totalLength);
            m_announcedLength = totalLength;
            m_inMessage = true;
        }
        else if (!m_inMessage)
        {
            // A continuation with no message begun: it starts one of its own rather than
            // adding to the bytes of the message posted before.
            m_log->Add(Tags().Warning, "Data chunk without FIRST flag starts a message of {} bytes", totalLength);
            m_buffer = Utils::ByteArray(totalLength);
            m_announcedLength = totalLength;
            m_inMessage = true;
        }

        if (dataLength > m_announcedLength - m_buffer.Size())
        {
            m_log->Add(Tags().Error, "Message chunks exceed the announced {} bytes, dropped", m_announcedLength);
            DropMessage();
            m_discarding = !last;
            return;
        }
        m_buffer.Append(pData, dataLength, false);

        if (!last) return;

        if (m_buffer.Size() != m_announcedLength)
        {
            m_log->Add(Tags().Error, "Message of {} bytes announced, {} received, dropped", m_announcedLength,
                       m_buffer.Size());
            DropMessage();
            return;
        }
        Utils::ByteArray message = m_buffer;
        DropMessage();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_transport != nullptr) m_transport->PostData(message);
    }

    void DriverCore::OnWriteCompleted(VC_UINT event, void* pUserData)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_transport == nullptr)
        {
            m_log->Add(Tags().Warning, "Data sending result without initializing");
            // Nobody is left to tell; the client is done with the bytes.
            m_sendDataList.remove_if([pUserData](const SendItem& item) { return item.bytes.Data() == pUserData; });
            return;
        }
        if (pUserData == nullptr)
        {
            m_log->Add(Tags().Warning, "OnWriteCompleted pUserData is empty");
            return;
        }
        m_transport->OnPacketWriteResult(event, pUserData);
    }

    void DriverCore::RegisterTransport(LowLevelTransport* transport)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transport = transport;
    }

    void DriverCore::UnregisterTransport(LowLevelTransport* transport)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_transport == transport) m_transport = nullptr;
        if (!m_sendDataList.empty()) m_log->Add(Tags().Warning, "Send data list isn't empty");
        // The bytes stay until the client reports them; their results have nobody to reach.
        for (SendItem& item : m_sendDataList)
        {
            if (item.owner != transport) continue;
            item.owner = nullptr;
            item.wrapper.clear();
        }
    }

    void DriverCore::Start(LowLevelTransport& transport)
    {
        (void)transport;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_transport != nullptr && ChannelHandle() != 0) m_transport->PostState(true);
    }

    void DriverCore::Send(LowLevelTransport& transport, const Utils::ByteArray& data,
                          const VdiCommon::ILowLevelTransport::SendCallback& wrapper)
    {
        const void* pBytes = nullptr;
        std::uint32_t size = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_transport != &transport)
            {
                // A transport that another one replaced: its user still gets an answer.
                transport.Log().Add(Tags().Warning, "SendPacket through a transport that is not registered");
                wrapper(SendDataRes::Failed);
                return;
            }
            if (m_sendDataList.size() >= Constants::c_llLimitSimultaneousSendItems)
            {
                m_log->Add(Tags().Error, "SendPacket cannot send packet, ll queue is full");
                wrapper(SendDataRes::Failed);
                return;
            }
            SendItem item;
            // The entry's own copy: the caller may change its array at once.
            item.bytes = Utils::ByteArray(data.Data(), data.Size(), data.Size());
            item.wrapper = wrapper;
            item.owner = &transport;
            m_sendDataList.push_back(std::move(item));
            if (m_sendDataList.size() > c_sendListWarnSize && !g_sendListWarned.exchange(true))
                m_log->Add(Tags().Warning, "List to send size > {}", static_cast<unsigned>(c_sendListWarnSize));
            pBytes = m_sendDataList.back().bytes.Data();
            size = m_sendDataList.back().bytes.Size();
        }

        // Not under the lock: a client may report the result from inside the write.
        const VC_HANDLE handle = ChannelHandle();
        const VC_UINT rc = m_entryPoints.pVirtualChannelWrite(handle, const_cast<void*>(pBytes), size,
                                                              const_cast<void*>(pBytes));
        if (rc == CHANNEL_RC_OK) return;

        m_log->Add(Tags().Error, "VirtualChannelWrite to channel '{}', handle: {} failed: {}",
                   std::string(Constants::c_channelName), handle, rc);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendDataList.remove_if([pBytes](const SendItem& item) { return item.bytes.Data() == pBytes; });
        wrapper(SendDataRes::Failed);
    }

    void DriverCore::ApplyWriteResult(LowLevelTransport& transport, VC_UINT event, void* pUserData)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sendDataList.begin();
        while (it != m_sendDataList.end() && it->bytes.Data() != pUserData) ++it;
        if (it == m_sendDataList.end())
        {
            transport.Log().Add(Tags().Warning, "OnPacketWriteResult cannot find SendData");
            return;
        }
        const SendDataRes res =
            event == CHANNEL_EVENT_WRITE_COMPLETE ? SendDataRes(SendDataRes::Ok) : SendDataRes(SendDataRes::RemoteNotReady);
        // Under the lock, so that the owner cannot go away in between; the wrapper only posts.
        if (!it->wrapper.empty()) it->wrapper(res);
        m_sendDataList.erase(it);
    }

    namespace
    {
        // The client's callbacks: nothing may escape into the client.
        void ConnectionEventProc(void* pInitHandle, VC_UINT event, void* pData, VC_UINT dataLength)
        {
            try
            {
                if (g_inert.load()) return;
                if (g_core) g_core->ConnectionEventProcImpl(pInitHandle, event, pData, dataLength);
            }
            catch (const std::exception& e)
            {
                CvLogV2::GetRootLog().Add(Tags().Error, "ConnectionEventProc exception: {}", std::string(e.what()));
            }
            catch (...)
            {
                CvLogV2::GetRootLog().Add(Tags().Error, "ConnectionEventProc unknown exception");
            }
        }

        void ChannelOpenEventProc(VC_HANDLE openHandle, VC_UINT event, void* pData, std::uint32_t dataLength,
                                  std::uint32_t totalLength, std::uint32_t dataFlags)
        {
            try
            {
                if (g_inert.load()) return;
                if (g_core) g_core->ChannelEventProcImpl(openHandle, event, pData, dataLength, totalLength, dataFlags);
            }
            catch (const std::exception& e)
            {
                CvLogV2::GetRootLog().Add(Tags().Error, "ChannelOpenEventProc exception: {}", std::string(e.what()));
            }
            catch (...)
            {
                CvLogV2::GetRootLog().Add(Tags().Error, "ChannelOpenEventProc unknown exception");
            }
        }

        void OnEntryThreadEnd()
        {
            try
            {
                // After a terminate event there is nothing left to destroy.
                if (!g_core || g_inert.load() || !g_core->HasClientObjects()) return;
                g_inert.store(true);
                // Logged first: the log set-up is one of the objects.
                g_core->Log().Add(Tags().Warning,
                                  "The client's thread that started the plug-in ends without the terminate event: "
                                  "client objects destroyed");
                g_core->ClearClientObjects();
            }
            catch (...)
            {
                // The client's thread is ending: nothing may escape into it.
            }
        }
    }

    bool InitDriverInstance(PCHANNEL_ENTRY_POINTS pEntryPoints)
    {
        if (pEntryPoints == nullptr || pEntryPoints->pVirtualChannelClose == nullptr ||
            pEntryPoints->pVirtualChannelInit == nullptr || pEntryPoints->pVirtualChannelOpen == nullptr ||
            pEntryPoints->pVirtualChannelWrite == nullptr)
        {
            CvLogV2::GetRootLog().Add(Tags().Error, "InitDriverInstance pEntryPoints is invalid");
            return false;
        }
        std::unique_ptr<DriverCore> core;
        try
        {
            core = std::make_unique<DriverCore>(pEntryPoints);
        }
        catch (const ESS::Exception& e)
        {
            CvLogV2::GetRootLog().Add(Tags().Error, L"InitDriverInstance cannot create Core: {}", e.Message());
            return false;
        }
        // The earlier core, if any, goes only after the replacement is in place.
        g_core.swap(core);
        return true;
    }

    void RetireDriverInstance()
    {
        g_inert.store(true);
        if (g_core) g_core->ClearClientObjects();
    }

    DriverCore& TheDriverCore()
    {
        ESS_ASSERT(g_core);
        return *g_core;
    }

    void AddClientObject(std::unique_ptr<Utils::IVirtualDestroy> obj)
    {
        ESS_ASSERT(g_core);
        g_core->AddClientObject(std::move(obj));
    }

}
