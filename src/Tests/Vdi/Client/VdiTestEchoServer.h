#pragma once

// Channel echo test mode of the plug-in: checks that the far end sends one running sequence of
// little-endian 32-bit counters (0..9999, then again from 0) and sends every packet back,
// cut to the largest packet the channel takes.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/function.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"
#include "VdiCommon/ILowLevelTransport.h"
#include "iCore/MsgObject.h"

namespace Tests::Vdi::Client
{
    class VdiTestEchoServer : public iCore::MsgObject, public VdiCommon::ILowLevelTransportEvents
    {
    public:
        using LlCreateFn = boost::function<std::unique_ptr<VdiCommon::ILowLevelTransport>(const VdiCommon::LlEnvToCreate&)>;

        static constexpr std::uint32_t c_testRunLength = 10000;

        // Runs on the message thread that is to serve the server; that thread owns it.
        explicit VdiTestEchoServer(const LlCreateFn& llCreateCallback);
        ~VdiTestEchoServer() override;

        // VdiCommon::ILowLevelTransportEvents
        void OnTransportEvent(bool connected, unsigned maxPacketSize) override;
        void OnDataRecv(const Utils::ByteArray& data) override;

        void OnSendResult(const VdiCommon::SendDataRes& res);

        // A second reference to data when it fits in one chunk, else copies of at most
        // chunkSize bytes each, in order. chunkSize must be positive.
        static std::vector<Utils::ByteArray> Split(const Utils::ByteArray& data, std::uint32_t chunkSize);

    private:
        void CheckSequence(const Utils::ByteArray& data);
        void Echo(const Utils::ByteArray& data);
        void Info(const std::wstring& text, bool toConsole);

        std::unique_ptr<VdiCommon::ILowLevelTransport> m_transport;
        std::unique_ptr<CvLogV2::Log> m_log;
        std::uint32_t m_nextExpected = 0;
        std::uint32_t m_clientMaxPacketSize = 0;
    };

    // Starts the "EchoServer" message thread with the server on it and returns once the server
    // exists; destroying the handle stops that thread and waits for its end. The server gets
    // its transport from llCreate (the plug-in passes its channel's), so this module needs
    // nothing of the plug-in's.
    std::unique_ptr<Utils::IVirtualDestroy> CreateEchoServerRunner(const VdiTestEchoServer::LlCreateFn& llCreate);
}
