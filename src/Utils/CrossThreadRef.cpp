#include "Utils/CrossThreadRef.h"

#include "ESS/Assert.h"

namespace Utils
{
    namespace CtRefImpl
    {
        CrossThreadRef::CrossThreadRef(const EmptyHandler* pEmptyHandler) : m_pEmptyHandler(pEmptyHandler) {}

        CrossThreadRef::CrossThreadRef(const boost::shared_ptr<IHost>& host, const boost::function<void()>& fn,
                                       const EmptyHandler* pEmptyHandler)
            : m_body(new Body{boost::shared_ptr<DataStore>(new DataStore{fn, host})}), m_pEmptyHandler(pEmptyHandler)
        {
        }

        CrossThreadRef::~CrossThreadRef() = default;

        bool CrossThreadRef::operator()() const
        {
            if (!m_body)
            {
                if (m_pEmptyHandler == nullptr) ESS_HALT("No handler, access to empty ref");
                const EmptyHandler& fn = *m_pEmptyHandler;
                ESS_ASSERT(fn);
                fn(*this);
                return false;
            }
            const boost::shared_ptr<DataStore> store = m_body->store;
            // The posted call holds the data store (and so the host object) alive; it asks the
            // host on the host's thread whether it is still alive before it runs anything.
            const boost::function<void()> posted = [store]() {
                if (!store->host->AliveSafe()) return;
                store->fn();
            };
            return store->host->PutMsg(posted);   // a null host: boost assertion "px != 0"
        }
    }
}
