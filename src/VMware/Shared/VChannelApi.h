#pragma once

// The client side of the desktop client's virtual channel API, as this plug-in uses it: the
// table of channel functions the client hands to VirtualChannelEntry, the channel
// definition, the events, the data flags and the results. Written for our own use; where
// the usage leaves a numeric value or a width open, the values and widths of the classic
// virtual channel API are taken (C calling convention on x86_64, ULONG and UINT 32-bit
// unsigned, the init handle an opaque pointer, the open handle 32-bit unsigned), so that a
// real client's table lines up field for field.

#include <cstdint>

extern "C"
{
    typedef std::int32_t VC_BOOL;       // the API's BOOL
    typedef std::uint32_t VC_UINT;      // the API's UINT (results, events)
    typedef std::uint32_t VC_ULONG;     // the API's ULONG (sizes, options, versions)
    typedef std::uint32_t VC_HANDLE;    // the open handle of a channel (0: not open)

    enum : VC_BOOL
    {
        VC_FALSE = 0,
        VC_TRUE = 1,
    };

    // Every API function returns this on success; anything else is an error code.
    enum : VC_UINT
    {
        CHANNEL_RC_OK = 0,
    };

    // Init events.
    enum : VC_UINT
    {
        CHANNEL_EVENT_INITIALIZED = 0,
        CHANNEL_EVENT_CONNECTED = 1,
        CHANNEL_EVENT_DISCONNECTED = 3,
        CHANNEL_EVENT_TERMINATED = 4,
    };

    // Open events.
    enum : VC_UINT
    {
        CHANNEL_EVENT_DATA_RECEIVED = 10,
        CHANNEL_EVENT_WRITE_COMPLETE = 11,
        CHANNEL_EVENT_WRITE_CANCELLED = 12,
    };

    // Flags of a received chunk.
    enum : VC_UINT
    {
        CHANNEL_FLAG_FIRST = 1,
        CHANNEL_FLAG_LAST = 2,
    };

    enum : VC_ULONG
    {
        VIRTUAL_CHANNEL_VERSION_WIN2000 = 1,
    };

    enum
    {
        CHANNEL_NAME_LEN = 7,
    };

    typedef struct tagCHANNEL_DEF
    {
        char name[CHANNEL_NAME_LEN + 1];
        VC_ULONG options;
    } CHANNEL_DEF, *PCHANNEL_DEF;

    typedef void (*PCHANNEL_INIT_EVENT_FN)(void* pInitHandle, VC_UINT event, void* pData, VC_UINT dataLength);

    typedef void (*PCHANNEL_OPEN_EVENT_FN)(VC_HANDLE openHandle, VC_UINT event, void* pData,
                                           std::uint32_t dataLength, std::uint32_t totalLength,
                                           std::uint32_t dataFlags);

    typedef VC_UINT (*PVIRTUALCHANNELINIT)(void** ppInitHandle, PCHANNEL_DEF pChannel, std::int32_t channelCount,
                                           VC_ULONG versionRequested, PCHANNEL_INIT_EVENT_FN pChannelInitEventProc);

    typedef VC_UINT (*PVIRTUALCHANNELOPEN)(void* pInitHandle, VC_HANDLE* pOpenHandle, char* pChannelName,
                                           PCHANNEL_OPEN_EVENT_FN pChannelOpenEventProc);

    typedef VC_UINT (*PVIRTUALCHANNELCLOSE)(VC_HANDLE openHandle);

    typedef VC_UINT (*PVIRTUALCHANNELWRITE)(VC_HANDLE openHandle, void* pData, VC_ULONG dataLength, void* pUserData);

    // The client may hand a longer table that begins with these fields; cbSize is not
    // relied on.
    typedef struct tagCHANNEL_ENTRY_POINTS
    {
        VC_ULONG cbSize;
        VC_ULONG protocolVersion;
        PVIRTUALCHANNELINIT pVirtualChannelInit;
        PVIRTUALCHANNELOPEN pVirtualChannelOpen;
        PVIRTUALCHANNELCLOSE pVirtualChannelClose;
        PVIRTUALCHANNELWRITE pVirtualChannelWrite;
    } CHANNEL_ENTRY_POINTS, *PCHANNEL_ENTRY_POINTS;

    // The plug-in's entry for clients of the classic table.
    typedef VC_BOOL (*PVIRTUALCHANNELENTRY)(PCHANNEL_ENTRY_POINTS pEntryPoints);
    __attribute__((visibility("default"))) VC_BOOL VirtualChannelEntry(PCHANNEL_ENTRY_POINTS pEntryPoints);
}
