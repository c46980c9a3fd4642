#include "Utils/DelayInit.h"

#include <algorithm>

#include "ESS/Assert.h"

namespace Utils
{
    DelayInitHost& DelayInitHost::Instance()
    {
        static DelayInitHost host;
        return host;
    }

    void DelayInitHost::Register(const Fn& f, int order)
    {
        ESS_ASSERT(f);
        m_items.push_back(Item{f, order});
    }

    void DelayInitHost::DoInit()
    {
        ESS_ASSERT(!m_initDone);
        std::sort(m_items.begin(), m_items.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
        for (auto& item : m_items) item.fn();
        m_items.clear();
        m_initDone = true;
    }
}
