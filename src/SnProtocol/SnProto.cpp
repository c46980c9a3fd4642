#include "SnProtocol/SnProto.h"

#include <algorithm>

namespace SnProtocol
{
    // ---- Context

    Context::Context(ContextHandler& owner, ContextId id, const std::string& desc, const HandlerFn& handlerFn)
        : m_owner(owner), m_id(id), m_desc(desc), m_handlerFn(handlerFn)
    {
        ESS_ASSERT(!m_desc.empty());
        ESS_ASSERT(m_handlerFn);
        if (!IsDefault()) m_owner.RegisterContext(this);
    }

    Context::~Context()
    {
        if (!IsDefault()) m_owner.UnregisterContext(this);
    }

    std::string Context::ToString() const
    {
        return "'" + m_desc + "'[" + std::to_string(m_id.Value()) + "]";
    }

    // ---- ContextHandler

    ContextHandler::ContextHandler(const Context::HandlerFn& defaultHandler)
        : m_defaultContext(*this, ContextId(0), "default", defaultHandler)
    {
    }

    void ContextHandler::RegisterContext(Context* p)
    {
        ESS_ASSERT(p != 0);
        ESS_ASSERT(!p->IsDefault());
        GetLog().Add(CvLogV2::LegacyTags::Instance().Info, ("Register context: " + p->ToString()).c_str());
        m_handlers.push_back(p);
    }

    void ContextHandler::UnregisterContext(Context* p)
    {
        ESS_ASSERT(p != 0);
        GetLog().Add(CvLogV2::LegacyTags::Instance().Info, ("Unregister context: " + p->ToString()).c_str());
        const auto before = m_handlers.size();
        m_handlers.erase(std::remove(m_handlers.begin(), m_handlers.end(), p), m_handlers.end());
        if (before - m_handlers.size() != 1) ESS_HALT("Utils::RemoveAllByValue(m_handlers, p) == 1");
    }

    Context& ContextHandler::FindContext(ContextId id)
    {
        for (auto it = m_handlers.rbegin(); it != m_handlers.rend(); ++it)
            if ((*it)->Id() == id) return **it;
        return m_defaultContext;
    }

    // ---- endpoint helpers

    namespace Detail
    {
        void DispatchPackets(PackReceiver& receiver, ContextHandler& contexts, CvLogV2::Log& log)
        {
            while (boost::shared_ptr<Packet> packet = receiver.NextPacket())
            {
                Context& context = contexts.FindContext(packet->Header().contextToDispatch);
                const bool isDefault = context.IsDefault();
                if (!packet->Header().silent) packet->WriteToLog("Dispatch to " + context.ToString() + "; ", log, false);
                bool ok = context.Handle(*packet);
                if (!ok && !isDefault)
                {
                    log.Add(CvLogV2::LegacyTags::Instance().Warning, "Packet was not dispatched, try with default handler");
                    ok = contexts.DefaultContext().Handle(*packet);
                }
                ESS_ASSERT(ok);
            }
        }

        void TraceSending(CvLogV2::Log& log, const PackHeader& header, const Utils::ByteArray& packet,
                          const std::string& typeName)
        {
            const auto& info = CvLogV2::LegacyTags::Instance().Info;
            if (log.Active(SncCmdTag()))
                log.Add(info, ("Sending " + Packet::ToString(header, packet, typeName, true, true)).c_str());
            else if (log.Active(info))
                log.Add(info, ("Sending " + Packet::ToString(header, packet, typeName, false, true)).c_str());
        }
    }
}
