/*
 * Counts the references registered with a target and reports those that remain when it is
 * destroyed. Registration and release change one atomic counter first and tell the optional
 * callback afterwards, so a callback that reads the count sees the new value. The destructor reads
 * the same counter and either clears the caller's flag or hands the report to the callback and
 * then to the assertion handler.
 */
#include "Utils/SafeRef.h"

#include <typeinfo>

#include "Platform/TypeName.h"

namespace Utils
{
    SafeRefServer::SafeRefServer(bool* pLeakFlag) : m_pLeakFlag(pLeakFlag)
    {
        if (m_pLeakFlag != nullptr) *m_pLeakFlag = true;
    }

    SafeRefServer::~SafeRefServer()
    {
        if (m_count.load() != 0)
        {
            const std::string report = SafeRefLeakReport();
            if (m_pLeakFlag != nullptr)
            {
                *m_pLeakFlag = false;
            }
            else
            {
                if (m_callback)
                {
                    SafeRefServerEvent e;
                    e.leakReport = report;
                    m_callback(e);
                }
                ESS::AssertionFailed(ESS::MakeMessage(report), ESS_HERE, true);
            }
        }
        m_callback.clear();
    }

    std::string SafeRefServer::SafeRefLeakReport() const
    {
        std::string s = "~SafeRefServer " + std::to_string(m_count.load());
        if (!m_type.empty()) s += " TYPE {" + m_type + "}";
        if (!m_name.empty()) s += " NAME " + m_name;
        return s;
    }

    void SafeRefServer::IncSafeRef(const BaseSafeRef* pRef)
    {
        // fetch_add returns the count before the increment, so 0 marks a first registration. The
        // type is recorded here because in ~SafeRefServer the derived part is gone and
        // typeid(*this) would name SafeRefServer itself.
        const int prevVal = m_count.fetch_add(1);
        // Not locked: the first registration happens before the target is shared.
        if (prevVal == 0 && m_type.empty()) m_type = Platform::RawTypeName(typeid(*this));
        if (m_callback)
        {
            SafeRefServerEvent e;
            e.ref = pRef;
            e.registered = true;
            m_callback(e);
        }
    }

    void SafeRefServer::DecSafeRef(const BaseSafeRef* pRef)
    {
        const int prevVal = m_count.fetch_sub(1);
        ESS_ASSERT(prevVal > 0);
        if (m_callback)
        {
            SafeRefServerEvent e;
            e.ref = pRef;
            e.registered = false;
            m_callback(e);
        }
    }
}
