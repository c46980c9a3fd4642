#include "VMware/Client/ClientObjects.h"

#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogTagV2.h"
#include "ESS/Assert.h"

namespace VMware::Client
{
    ClientObjects::~ClientObjects()
    {
        DestroyAll();
    }

    void ClientObjects::Add(std::unique_ptr<Utils::IVirtualDestroy> obj)
    {
        ESS_ASSERT(!m_cleared);
        if (!m_thread)
            m_thread.emplace(false);
        else
            m_thread->Assert();
        m_arr.push_back(std::move(obj));
    }

    bool ClientObjects::Clear(CvLogV2::Log& log)
    {
        if (m_cleared) return false;
        m_cleared = true;
        // The client is expected to terminate on the thread that called the entry; one
        // that does not still gets its objects destroyed rather than a dead process.
        if (m_thread && !m_thread->Current())
            log.Add(CvLogV2::LegacyTags::Instance().Warning, "Client objects cleared on another thread than they were added on");
        m_thread.reset();
        DestroyAll();
        return true;
    }

    void ClientObjects::DestroyAll()
    {
        for (auto& obj : m_arr) obj.reset();
        m_arr.clear();
    }
}
