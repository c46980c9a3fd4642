#pragma once

// A reference to a function that must run on its host's thread. Calling the
// reference from any thread posts the function to the host; when the posted call runs on the
// host's thread it runs only if the host is still alive (AliveSafe), and is dropped otherwise.
// The reference keeps the host object alive (shared ownership), not its willingness to work.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    namespace CtRefImpl
    {
        // The host side (implemented by CrossThreadRefHostEx,).
        class IHost : public IBasicInterface
        {
        public:
            // Posts f to the host's thread; false when the host no longer accepts work.
            virtual bool PutMsg(const boost::function<void()>& f) = 0;
            // Asked on the host's thread: true while the host is alive.
            virtual bool AliveSafe() = 0;
        };

        class CrossThreadRef : public IVirtualDestroy
        {
        public:
            // What an empty reference does when called.
            using EmptyHandler = boost::function<void(const CrossThreadRef&)>;

            // An empty reference; pEmptyHandler (may be null, not owned, must outlive the
            // reference) is called when it is called.
            explicit CrossThreadRef(const EmptyHandler* pEmptyHandler = nullptr);
            // A bound reference: fn runs on host's thread.
            CrossThreadRef(const boost::shared_ptr<IHost>& host, const boost::function<void()>& fn,
                           const EmptyHandler* pEmptyHandler = nullptr);

            CrossThreadRef(const CrossThreadRef&) = default;
            CrossThreadRef& operator=(const CrossThreadRef&) = default;
            CrossThreadRef(CrossThreadRef&&) = default;
            CrossThreadRef& operator=(CrossThreadRef&&) = default;
            ~CrossThreadRef() override;

            // True when the host accepted the function; false when it refused it or the
            // reference is empty (then the empty handler is called; without one the call is
            // the fatal assertion "No handler, access to empty ref").
            bool operator()() const;

            bool IsEmpty() const { return !m_body; }
            void Clear() { m_body.reset(); }

        private:
            struct DataStore
            {
                boost::function<void()> fn;
                boost::shared_ptr<IHost> host;
            };
            struct Body
            {
                boost::shared_ptr<DataStore> store;
            };

            boost::shared_ptr<Body> m_body;
            const EmptyHandler* m_pEmptyHandler;
        };
    }
}
