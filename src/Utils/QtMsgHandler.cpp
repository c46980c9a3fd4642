#include "Utils/QtMsgHandler.h"

#include <algorithm>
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

        class Handler
        {
        public:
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
                m_list.emplace_back(pOwner, fn);
            }

            void Unregister(const QtMsgHandler* pOwner)
            {
                GlobalLock lock;
                auto i = Find(pOwner);
                ESS_ASSERT(i != m_list.end());
                m_list.erase(i);
            }

            static void Static(QtMsgType type, const QMessageLogContext& context, const QString& text);

        private:
            using Item = std::pair<const QtMsgHandler*, QtMsgHandler::Hook>;

            std::vector<Item>::iterator Find(const QtMsgHandler* pOwner)
            {
                ESS_ASSERT(pOwner != 0);
                return std::find_if(m_list.begin(), m_list.end(), [pOwner](const Item& i) { return i.first == pOwner; });
            }

            void Dispatch(QtMsgType type, const QMessageLogContext& context, const QString& text)
            {
                if (m_list.empty())
                {
                    m_prev(type, context, text);
                    return;
                }
                // A hook may register or remove owners (the mutex is recursive): walk a copy.
                std::vector<Item> list = m_list;
                for (const Item& item : list)
                {
                    QtMsgHandler::Msg msg(type, &context, text);
                    if (item.second(msg) != QtMsgHandler::HrPassOn) break;
                }
            }

            std::vector<Item> m_list;
            QtMessageHandler m_prev;
        };

        Handler* g_pHandler = nullptr;   // never destroyed

        void Handler::Static(QtMsgType type, const QMessageLogContext& context, const QString& text)
        {
            GlobalLock lock;
            ESS_ASSERT(g_pHandler);
            g_pHandler->Dispatch(type, context, text);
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
        g_pHandler->Register(this, hook);
    }

    QtMsgHandler::~QtMsgHandler()
    {
        ESS_ASSERT(g_pHandler != 0);
        g_pHandler->Unregister(this);
    }
}
