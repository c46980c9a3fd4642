#pragma once

// A reference to a function that must run on its host's thread. Calling the
// reference from any thread posts the function to the host; when the posted call runs on the
// host's thread it runs only if the host is still alive (AliveSafe), and is dropped otherwise.
// The reference keeps the host object alive (shared ownership), not its willingness to work.

#include <memory>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "Utils/AnyValueHolder.h"
#include "Utils/IBasicInterface.h"
#include "Utils/LockGuard.h"

namespace Utils
{
    namespace CtRefImpl
    {
        // Told once, with the host's destroy result, when the host ends; pParent names the
        // listener so that it can take back all of its items at once.
        struct DestroyNotify
        {
            const IBasicInterface* pParent = nullptr;
            boost::function<void(const AnyValueHolder&)> fn;
        };

        // The host side (implemented by CrossThreadRefHostEx).
        class IHost : public IBasicInterface
        {
        public:
            // Posts f to the host's thread; false when the host no longer accepts work.
            virtual bool PutMsg(const boost::function<void()>& f) = 0;
            // Any thread: true until the host is destroyed.
            virtual bool Alive() = 0;
            // Asked on the host's thread: true while the host is alive.
            virtual bool AliveSafe() = 0;
            // Holds the host's lock (recursive) while the guard lives.
            virtual LockGuard Lock() = 0;
            // What the host was destroyed with; only after its destruction.
            virtual AnyValueHolder DestroyResult() = 0;
            // Kept until the host is destroyed, then called with its result; called at once
            // when the host is already destroyed.
            virtual void AddDestroyNotify(const DestroyNotify& item) = 0;
            // Takes back every item of pParent.
            virtual void RemoveByParent(const IBasicInterface* pParent) = 0;
        };

        class CrossThreadRef : public IVirtualDestroy
        {
        public:
            // What an empty reference does when called.
            using EmptyHandler = boost::function<void(const CrossThreadRef&)>;

            // An empty reference; pEmptyHandler (may be null, not owned, must outlive the
            // reference) is called when it is called.
            explicit CrossThreadRef(const EmptyHandler* pEmptyHandler = nullptr);
            // A bound reference: fn runs on host's thread. releaseFn, when set, is posted to
            // the host when the last copy of the reference goes.
            CrossThreadRef(const boost::shared_ptr<IHost>& host, const boost::function<void()>& fn,
                           const EmptyHandler* pEmptyHandler = nullptr,
                           const boost::function<void()>& releaseFn = boost::function<void()>());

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

            // fn learns the host's destroy result (at once when the host is gone already);
            // the wish is taken back when the last copy of the reference goes.
            void OnHostDestroyed(const boost::function<void(const AnyValueHolder&)>& fn);
            // The object is deleted when the last copy of the reference goes.
            void AddToDestroyList(std::unique_ptr<IVirtualDestroy> object);

        private:
            struct DataStore
            {
                boost::function<void()> fn;
                boost::shared_ptr<IHost> host;
            };
            struct Body : IBasicInterface
            {
                Body(boost::shared_ptr<DataStore> s, const boost::function<void()>& release)
                    : store(std::move(s)), releaseFn(release)
                {
                }
                Body(const Body&) = delete;
                Body& operator=(const Body&) = delete;
                ~Body() override;

                boost::shared_ptr<DataStore> store;
                boost::function<void()> releaseFn;
                std::vector<std::unique_ptr<IVirtualDestroy>> destroyList;
            };

            boost::shared_ptr<Body> m_body;
            const EmptyHandler* m_pEmptyHandler;
        };
    }
}
