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
        // An initialiser may register another one: it lands in m_items, not in the batch
        // being walked, and runs in a later round of this same call.
        while (!m_items.empty())
        {
            std::vector<Item> batch;
            batch.swap(m_items);
            std::sort(batch.begin(), batch.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
            for (auto& item : batch)
            {
                try
                {
                    item.fn();
                }
                catch (...)
                {
                    // Not done: everything stays registered, as it was before the call.
                    batch.insert(batch.end(), m_items.begin(), m_items.end());
                    m_items.swap(batch);
                    throw;
                }
            }
        }
        m_initDone = true;
    }
}
