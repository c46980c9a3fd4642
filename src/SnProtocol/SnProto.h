#pragma once

// The protocol endpoint of one connection: owns both command lists, cuts received bytes
// into packets and dispatches them to contexts, and turns records into packets to send.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>

#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "SnProtocol/SnCommand.h"
#include "SnProtocol/SnPacket.h"
#include "SnProtocol/SnStream.h"
#include "Utils/ByteArray.h"
#include "Utils/IBasicInterface.h"

namespace SnProtocol
{
    class ContextHandler;

    // A named packet handler; packets name the context that is to handle them by its id.
    class Context : public Utils::IVirtualDestroy, boost::noncopyable
    {
    public:
        // True: the packet was taken.
        using HandlerFn = boost::function<bool(const Packet&)>;

        // A context whose id is not 0 registers itself with its owner for its lifetime.
        Context(ContextHandler& owner, ContextId id, const std::string& desc, const HandlerFn& handlerFn);
        ~Context() override;

        bool IsDefault() const { return m_id.IsDefault(); }
        ContextId Id() const { return m_id; }
        // "'desc'[id]"
        std::string ToString() const;
        bool Handle(const Packet& packet) const { return m_handlerFn(packet); }

    private:
        ContextHandler& m_owner;
        const ContextId m_id;
        const std::string m_desc;
        const HandlerFn m_handlerFn;
    };

    // The registry of contexts, with a default context that is never registered.
    class ContextHandler : boost::noncopyable
    {
    public:
        explicit ContextHandler(const Context::HandlerFn& defaultHandler);

        void RegisterContext(Context* p);
        void UnregisterContext(Context* p);

        // The latest registered context with that id, else the default one.
        Context& FindContext(ContextId id);
        Context& DefaultContext() { return m_defaultContext; }

        virtual CvLogV2::Log& GetLog() = 0;

    protected:
        // Destroyed only as part of its endpoint.
        ~ContextHandler() = default;

    private:
        std::vector<Context*> m_handlers;
        Context m_defaultContext;
    };

    namespace Detail
    {
        void DispatchPackets(PackReceiver& receiver, ContextHandler& contexts, CvLogV2::Log& log);
        void TraceSending(CvLogV2::Log& log, const PackHeader& header, const Utils::ByteArray& packet,
                          const std::string& typeName);
    }

    // Final: the registry part has no virtual destructor, and owners delete the endpoint
    // through its own type.
    template <int version, class RequestList, class RespList>
    class SnProto final : public ContextHandler
    {
    public:
        using SendFn = boost::function<void(const Utils::ByteArray&)>;

        SnProto(bool mediaSide, CvLogV2::Log& parentLog, const SendFn& sendFn, const Context::HandlerFn& defaultHandler)
            : ContextHandler(defaultHandler),
              m_mediaSide(mediaSide),
              m_log(parentLog, "proto"),
              m_sendFn(sendFn),
              m_sendList(mediaSide ? static_cast<const CommandList*>(&m_respList) : &m_requestList),
              m_recvList(mediaSide ? static_cast<const CommandList*>(&m_requestList) : &m_respList)
        {
            ESS_ASSERT(m_sendFn);
            m_receiver.reset(new PackReceiver(version, *m_recvList));
        }

        CvLogV2::Log& GetLog() override { return m_log; }

        // Feeds received bytes and dispatches every packet they complete. A rejected packet
        // (ESS::Exception for a bad header, BadIncomingPacket otherwise) and a handler's
        // exception leave at once; the connection should then be dropped.
        void PutData(const Utils::ByteArray& data)
        {
            m_receiver->AddData(data);
            Detail::DispatchPackets(*m_receiver, *this, m_log);
        }

        template <class T>
        void Send(ContextId dispatch, ContextId reply, const T& record)
        {
            const std::string name = RecordTypeName<T>();
            const CommandId cmd = m_sendList->TypeToCommand(name);
            if (cmd.IsBad()) ESS_HALT("Sending bad packet with type " + name);

            PackHeader header;
            header.req = !m_mediaSide;
            header.silent = m_sendList->IsSilent(cmd);
            header.cmd = cmd;
            header.contextToDispatch = dispatch;
            header.contextToReply = reply;
            header.ver = version;

            const Utils::ByteArray packet = MakePacket(header, record);
            if (!header.silent) Detail::TraceSending(m_log, header, packet, name);
            m_sendFn(packet);
        }

    private:
        const bool m_mediaSide;
        CvLogV2::Log m_log;
        const SendFn m_sendFn;
        boost::scoped_ptr<PackReceiver> m_receiver;
        RequestList m_requestList;
        RespList m_respList;
        const CommandList* const m_sendList;
        const CommandList* const m_recvList;
    };
}
