#pragma once

// The extended form of the client's channel API, as FreeRDP's static channel add-ins use it
// (our own declarations; they follow FreeRDP's extended add-in interface): the client hands
// its table together with an init handle to VirtualChannelEntryEx; every function takes that
// init handle, and the callbacks get back the user-data pointer given at init. Unlike the
// classic table, a client may accept these writes from any thread.
//
// Events, results, flags and the channel definition are those of the classic API.

#include "VMware/Shared/VChannelApi.h"

extern "C"
{
    typedef void (*PCHANNEL_INIT_EVENT_EX_FN)(void* pUserData, void* pInitHandle, VC_UINT event, void* pData,
                                              VC_UINT dataLength);

    typedef void (*PCHANNEL_OPEN_EVENT_EX_FN)(void* pUserData, VC_HANDLE openHandle, VC_UINT event, void* pData,
                                              std::uint32_t dataLength, std::uint32_t totalLength,
                                              std::uint32_t dataFlags);

    // clientContext is the client's own context for the add-in; null when the add-in has none.
    typedef VC_UINT (*PVIRTUALCHANNELINITEX)(void* pUserData, void* clientContext, void* pInitHandle,
                                             PCHANNEL_DEF pChannel, std::int32_t channelCount,
                                             VC_ULONG versionRequested,
                                             PCHANNEL_INIT_EVENT_EX_FN pChannelInitEventProcEx);

    typedef VC_UINT (*PVIRTUALCHANNELOPENEX)(void* pInitHandle, VC_HANDLE* pOpenHandle, char* pChannelName,
                                             PCHANNEL_OPEN_EVENT_EX_FN pChannelOpenEventProcEx);

    typedef VC_UINT (*PVIRTUALCHANNELCLOSEEX)(void* pInitHandle, VC_HANDLE openHandle);

    typedef VC_UINT (*PVIRTUALCHANNELWRITEEX)(void* pInitHandle, VC_HANDLE openHandle, void* pData,
                                              VC_ULONG dataLength, void* pUserData);

    // The client's table begins with these fields and carries more of its own after them;
    // cbSize is not relied on.
    typedef struct tagCHANNEL_ENTRY_POINTS_EX
    {
        VC_ULONG cbSize;
        VC_ULONG protocolVersion;
        PVIRTUALCHANNELINITEX pVirtualChannelInitEx;
        PVIRTUALCHANNELOPENEX pVirtualChannelOpenEx;
        PVIRTUALCHANNELCLOSEEX pVirtualChannelCloseEx;
        PVIRTUALCHANNELWRITEEX pVirtualChannelWriteEx;
    } CHANNEL_ENTRY_POINTS_EX, *PCHANNEL_ENTRY_POINTS_EX;

    // The plug-in's second export, tried by such clients before VirtualChannelEntry.
    typedef VC_BOOL (*PVIRTUALCHANNELENTRYEX)(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx, void* pInitHandle);
    __attribute__((visibility("default"))) VC_BOOL VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX pEntryPointsEx,
                                                                        void* pInitHandle);
}
