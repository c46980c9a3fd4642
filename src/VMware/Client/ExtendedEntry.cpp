// The extended entry: clients that hand the extended channel table (one init handle passed to
// every function, a user-data pointer back in every callback) get the same start and the same
// driver core as through VirtualChannelEntry. The core sees a classic table whose functions
// call the extended ones with the client's init handle; the client's callbacks are passed on
// to the core's classic callbacks without the user data.

#include <atomic>
#include <mutex>

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "VMware/Shared/VChannelApiEx.h"

namespace
{
    const CvLogV2::LegacyTags& Tags() { return CvLogV2::LegacyTags::Instance(); }

    // One binding per process, as there is one core per process. Once the client accepted the
    // registration through it the core keeps calling it, so from then on it never changes.
    struct ExtendedBinding
    {
        CHANNEL_ENTRY_POINTS_EX table{};
        void* initHandle = nullptr;
        std::atomic<PCHANNEL_INIT_EVENT_FN> initProc{nullptr};
        std::atomic<PCHANNEL_OPEN_EVENT_FN> openProc{nullptr};
        std::atomic<bool> registered{false};
    };

    ExtendedBinding g_binding;
    std::mutex g_entryMutex;

    void InitEventEx(void* /*pUserData*/, void* pInitHandle, VC_UINT event, void* pData, VC_UINT dataLength)
    {
        if (const PCHANNEL_INIT_EVENT_FN proc = g_binding.initProc.load()) proc(pInitHandle, event, pData, dataLength);
    }

    void OpenEventEx(void* /*pUserData*/, VC_HANDLE openHandle, VC_UINT event, void* pData, std::uint32_t dataLength,
                     std::uint32_t totalLength, std::uint32_t dataFlags)
    {
        if (const PCHANNEL_OPEN_EVENT_FN proc = g_binding.openProc.load())
            proc(openHandle, event, pData, dataLength, totalLength, dataFlags);
    }

    VC_UINT InitTrampoline(void** ppInitHandle, PCHANNEL_DEF pChannel, std::int32_t channelCount,
                           VC_ULONG versionRequested, PCHANNEL_INIT_EVENT_FN proc)
    {
        // Stored first: a client may report an event from inside the init call.
        g_binding.initProc.store(proc);
        const VC_UINT rc = g_binding.table.pVirtualChannelInitEx(&g_binding, nullptr, g_binding.initHandle, pChannel,
                                                                 channelCount, versionRequested, &InitEventEx);
        if (rc != CHANNEL_RC_OK)
        {
            g_binding.initProc.store(nullptr);
            return rc;
        }
        *ppInitHandle = g_binding.initHandle;
        g_binding.registered.store(true);
        return rc;
    }

    VC_UINT OpenTrampoline(void* pInitHandle, VC_HANDLE* pOpenHandle, char* pChannelName,
                           PCHANNEL_OPEN_EVENT_FN proc)
    {
        // Stored first: data may follow the open at once.
        g_binding.openProc.store(proc);
        return g_binding.table.pVirtualChannelOpenEx(pInitHandle, pOpenHandle, pChannelName, &OpenEventEx);
    }

    VC_UINT CloseTrampoline(VC_HANDLE openHandle)
    {
        return g_binding.table.pVirtualChannelCloseEx(g_binding.initHandle, openHandle);
    }

    VC_UINT WriteTrampoline(VC_HANDLE openHandle, void* pData, VC_ULONG dataLength, void* pUserData)
    {
        return g_binding.table.pVirtualChannelWriteEx(g_binding.initHandle, openHandle, pData, dataLength, pUserData);
    }

    // False, with the reason logged, when the table cannot serve or the binding is taken.
    bool Bind(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx, void* pInitHandle)
    {
        if (pEntryPointsEx == nullptr || pInitHandle == nullptr || pEntryPointsEx->pVirtualChannelInitEx == nullptr ||
            pEntryPointsEx->pVirtualChannelOpenEx == nullptr || pEntryPointsEx->pVirtualChannelCloseEx == nullptr ||
            pEntryPointsEx->pVirtualChannelWriteEx == nullptr)
        {
            CvLogV2::GetRootLog().Add(Tags().Error, "VirtualChannelEntryEx pEntryPointsEx is invalid");
            return false;
        }
        if (g_binding.registered.load())
        {
            CvLogV2::GetRootLog().Add(Tags().Error,
                                      "VirtualChannelEntryEx called again; the plug-in starts once per process");
            return false;
        }
        // Only the fields we know: the client's table is longer and its copy is ours to keep.
        CHANNEL_ENTRY_POINTS_EX& t = g_binding.table;
        t.cbSize = sizeof(t);
        t.protocolVersion = pEntryPointsEx->protocolVersion;
        t.pVirtualChannelInitEx = pEntryPointsEx->pVirtualChannelInitEx;
        t.pVirtualChannelOpenEx = pEntryPointsEx->pVirtualChannelOpenEx;
        t.pVirtualChannelCloseEx = pEntryPointsEx->pVirtualChannelCloseEx;
        t.pVirtualChannelWriteEx = pEntryPointsEx->pVirtualChannelWriteEx;
        g_binding.initHandle = pInitHandle;
        return true;
    }
}

extern "C" VC_BOOL VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx, void* pInitHandle)
{
    try
    {
        std::lock_guard<std::mutex> lock(g_entryMutex);
        if (!Bind(pEntryPointsEx, pInitHandle)) return VC_FALSE;
        CHANNEL_ENTRY_POINTS classic{};
        classic.cbSize = sizeof(classic);
        classic.protocolVersion = g_binding.table.protocolVersion;
        classic.pVirtualChannelInit = &InitTrampoline;
        classic.pVirtualChannelOpen = &OpenTrampoline;
        classic.pVirtualChannelClose = &CloseTrampoline;
        classic.pVirtualChannelWrite = &WriteTrampoline;
        // The classic entry copies the table and catches whatever the start raises.
        return VirtualChannelEntry(&classic);
    }
    catch (...)
    {
        // Nothing may escape into the client; the start itself logs its failures.
    }
    return VC_FALSE;
}
