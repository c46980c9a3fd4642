/*
 * Routes Qt's messages through one process-wide handler to a list of hooks, each tied to its owner
 * object. Static finds the handler and Dispatch walks a copy of the list, so hooks run with no
 * lock of this code held. Two locks split the work: the global mutex guards the list and the
 * handler pointer, while m_callMutex guards the call counts and removal marks. Removal takes the
 * entry off the list first, then waits for calls still running on other threads.
 */
#include "Utils/QtMsgHandler.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QMessageLogContext>

#include "ESS/Assert.h"
#include "Utils/GlobalMutex.h"

namespace Utils
{
    namespace
    {
        class GlobalLock
        {
        public:
            GlobalLock() { LockGlobalMutex(); }
            ~GlobalLock() { UnlockGlobalMutex(); }
            GlobalLock(const GlobalLock&) = delete;
            GlobalLock& operator=(const GlobalLock&) = delete;
        };

        // One registered hook. `calls` counts the threads inside it, so that removing it
        // waits for them; `removed` keeps later walks from calling it.
        struct Entry
        {
            Entry(const QtMsgHandler* pOwner, const QtMsgHandler::Hook& fn) : m_pOwner(pOwner), m_fn(fn) {}

            const QtMsgHandler* m_pOwner;
            QtMsgHandler::Hook m_fn;
            int m_calls = 0;
            bool m_removed = false;
        };

        // The hooks this thread is inside now, innermost last.
        thread_local std::vector<const Entry*> t_calling;

        class Handler
        {
        public:
            // Messages can reach Static as soon as this initializer runs, before g_pHandler is
            // set. The constructor of QtMsgHandler holds the global mutex meanwhile, so Static on
            // another thread waits for the pointer.
            Handler() : m_prev(qInstallMessageHandler(&Handler::Static))
            {
                ESS_ASSERT(m_prev);
            }

            void Register(const QtMsgHandler* pOwner, const QtMsgHandler::Hook& fn)
            {
                ESS_ASSERT(pOwner && fn);
                GlobalLock lock;
                auto i = Find(pOwner);
                ESS_ASSERT(i == m_list.end());
                // Appending keeps the list in call order; the check above allows one hook per
                // owner.
                m_list.push_back(std::make_shared<Entry>(pOwner, fn));
            }

            // Returns once no other thread is inside the owner's hook; a hook that removes
            // itself is not waited for.
            void Unregister(const QtMsgHandler* pOwner)
            {
                std::shared_ptr<Entry> entry;
                {
                    // Released before the wait below: a hook on another thread may itself raise a
                    // Qt message, which needs this mutex in Static, and would otherwise never
                    // finish.
                    GlobalLock lock;
                    auto i = Find(pOwner);
                    ESS_ASSERT(i != m_list.end());
                    entry = *i;
                    m_list.erase(i);
                }
                // Counts this thread's own calls of the hook, which can nest when a hook raises a
                // message. With two nested calls here and one on another thread, m_calls is 3 and
                // own is 2, so the wait ends when the other thread leaves.
                const auto own = std::count(t_calling.begin(), t_calling.end(), entry.get());
                std::unique_lock lock(m_callMutex);
                // Set under the mutex that Enter takes: a walk either sees the mark and skips the
                // hook, or has already raised m_calls and is waited for.
                entry->m_removed = true;
                m_callDone.wait(lock, [&] { return entry->m_calls <= own; });
            }

            static void Static(QtMsgType type, const QMessageLogContext& context, const QString& text);

        private:
            std::vector<std::shared_ptr<Entry>>::iterator Find(const QtMsgHandler* pOwner)
            {
                ESS_ASSERT(pOwner != 0);
                return std::find_if(m_list.begin(), m_list.end(),
                                    [pOwner](const std::shared_ptr<Entry>& e) { return e->m_pOwner == pOwner; });
            }

            // The hooks run without the global mutex: a hook that logs takes the log's own
            // locks, and a thread holding those may raise a Qt message meanwhile.
            void Dispatch(QtMsgType type, const QMessageLogContext& context, const QString& text)
            {
                std::vector<std::shared_ptr<Entry>> list;
                {
                    GlobalLock lock;
                    // The copied pointers keep an entry and its function alive through the walk,
                    // even when the hook removes itself while running.
                    list = m_list;
                }
                if (list.empty())
                {
                    // Reached only with no hooks at all; when hooks exist and all pass the message
                    // on, it does not go to m_prev.
                    m_prev(type, context, text);
                    return;
                }
                for (const std::shared_ptr<Entry>& entry : list)
                {
                    if (!Enter(*entry)) continue;
                    QtMsgHandler::HookResult result = QtMsgHandler::HrPassOn;
                    try
                    {
                        // Msg keeps only a pointer to the context, so a hook must not use that
                        // pointer after it returns.
                        QtMsgHandler::Msg msg(type, &context, text);
                        result = entry->m_fn(msg);
                    }
                    catch (...)
                    {
                        // Without this a throwing hook would leave m_calls raised, and Unregister
                        // on another thread would wait forever.
                        Leave(*entry);
                        throw;
                    }
                    Leave(*entry);
                    if (result != QtMsgHandler::HrPassOn) break;
                }
            }

            bool Enter(Entry& entry)
            {
                std::lock_guard lock(m_callMutex);
                if (entry.m_removed) return false;
                ++entry.m_calls;
                t_calling.push_back(&entry);
                return true;
            }

            void Leave(Entry& entry)
            {
                {
                    std::lock_guard lock(m_callMutex);
                    --entry.m_calls;
                    // Calls on one thread end in reverse order, so the last element is this entry.
                    t_calling.pop_back();
                }
                // Removals of different entries share this condition, so all waiters must wake and
                // check their own count.
                m_callDone.notify_all();
            }

            std::vector<std::shared_ptr<Entry>> m_list;   // guarded by the global mutex
            QtMessageHandler m_prev;
            std::mutex m_callMutex;
            std::condition_variable m_callDone;
        };

        Handler* g_pHandler = nullptr;   // never destroyed

        void Handler::Static(QtMsgType type, const QMessageLogContext& context, const QString& text)
        {
            Handler* handler = nullptr;
            {
                GlobalLock lock;
                handler = g_pHandler;
            }
            ESS_ASSERT(handler);
            handler->Dispatch(type, context, text);
        }
    }

    QString QtMsgHandler::Msg::Category() const
    {
        ESS_ASSERT(m_pContext != 0);
        return QString::fromUtf8(m_pContext->category != nullptr ? m_pContext->category : "");
    }

    QString QtMsgHandler::Msg::Location() const
    {
        ESS_ASSERT(m_pContext != 0);
        QString res;
        if (m_pContext->file != nullptr && *m_pContext->file != '\0')
            res = QString::fromUtf8(m_pContext->file) + ":" + QString::number(m_pContext->line);
        if (m_pContext->function != nullptr && *m_pContext->function != '\0')
        {
            if (!res.isEmpty()) res += " ";
            res += QString::fromUtf8(m_pContext->function);
        }
        return res;
    }

    QtMsgHandler::QtMsgHandler(const Hook& hook)
    {
        GlobalLock lock;
        if (g_pHandler == nullptr) g_pHandler = new Handler;
        // Register locks the global mutex again on this thread, so that mutex has to be recursive.
        g_pHandler->Register(this, hook);
    }

    QtMsgHandler::~QtMsgHandler()
    {
        ESS_ASSERT(g_pHandler != 0);
        g_pHandler->Unregister(this);
    }
}
