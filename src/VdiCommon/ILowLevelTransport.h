#pragma once

// The message-level view of the virtual channel, as its user sees it on its own message
// thread: whole messages of at most the channel's maximum size in both directions.

#include <boost/function.hpp>

#include "CvMeta/CvMetaEnum.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace iCore { class MsgThread; }
namespace CvLogV2 { class Log; }

namespace VdiCommon
{
    // The result of one send. TryLater is part of the shared vocabulary of link results;
    // the channel transport never produces it.
    CVMETA_SMART_ENUM(SendDataRes, Failed, Ok, TryLater, RemoteNotReady);

    class ILowLevelTransport : public Utils::IBasicInterface
    {
    public:
        using SendCallback = boost::function<void(const SendDataRes&)>;

        // Sends one whole message; the callback runs later, in its own message on the
        // transport's thread, never inside this call.
        virtual void SendPacket(const Utils::ByteArray& data, const SendCallback& callback) = 0;
        // Asks for the current channel state to be reported (only an open channel is reported).
        virtual void Start() = 0;
    };

    class ILowLevelTransportEvents : public Utils::IBasicInterface
    {
    public:
        // maxSize is the largest message in either direction: 1600 when connected, 0 when not.
        virtual void OnTransportEvent(bool connected, unsigned maxSize) = 0;
        // One whole received message.
        virtual void OnDataRecv(const Utils::ByteArray& data) = 0;
    };

    // What a creator of a low-level transport is given.
    struct LlEnvToCreate
    {
        iCore::MsgThread& thread;
        CvLogV2::Log& log;
        ILowLevelTransportEvents& events;
    };
}
