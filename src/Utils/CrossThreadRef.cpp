/*
 * Turns a call on a reference into a message for its host's thread, and ties clean-up to the last
 * copy of the reference. Copies share one Body, which owns the release function, the destroy list
 * and the key for host notifications. The function and the host sit in a separate DataStore, which
 * queued calls hold as well.
 */
#include "Utils/CrossThreadRef.h"

#include "ESS/Assert.h"

namespace Utils
{
    namespace CtRefImpl
    {
        CrossThreadRef::Body::~Body()
        {
            IHost* pHost = store ? store->host.get() : nullptr;
            if (pHost != nullptr)
            {
                // Posted from whichever thread drops the last copy; a host that no longer accepts
                // work refuses it, and the release function is then dropped.
                if (releaseFn) pHost->PutMsg(releaseFn);
                pHost->RemoveByParent(this);
            }
            destroyList.clear();
        }

        CrossThreadRef::CrossThreadRef(const EmptyHandler* pEmptyHandler) : m_pEmptyHandler(pEmptyHandler) {}

        CrossThreadRef::CrossThreadRef(const boost::shared_ptr<IHost>& host, const boost::function<void()>& fn,
                                       const EmptyHandler* pEmptyHandler, const boost::function<void()>& releaseFn)
            : m_body(new Body(boost::shared_ptr<DataStore>(new DataStore{fn, host}), releaseFn)),
              m_pEmptyHandler(pEmptyHandler)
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
            // Only the store is captured, not the body, so calls still queued do not delay the
            // release steps of the last reference.
            const boost::shared_ptr<DataStore> store = m_body->store;
            // The posted call holds the data store (and so the host object) alive; it asks the
            // host on the host's thread whether it is still alive before it runs anything.
            const boost::function<void()> posted = [store]() {
                if (!store->host->AliveSafe()) return;
                store->fn();
            };
            return store->host->PutMsg(posted);   // a null host: boost assertion "px != 0"
        }

        void CrossThreadRef::OnHostDestroyed(const boost::function<void(const AnyValueHolder&)>& fn)
        {
            ESS_ASSERT(m_body);
            ESS_ASSERT(fn);
            // The body's address is the key under which its destructor takes the item back; all
            // copies share it.
            m_body->store->host->AddDestroyNotify(DestroyNotify{m_body.get(), fn});
        }

        void CrossThreadRef::AddToDestroyList(std::unique_ptr<IVirtualDestroy> object)
        {
            ESS_ASSERT(m_body);
            ESS_ASSERT(object);
            m_body->destroyList.push_back(std::move(object));
        }
    }
}
