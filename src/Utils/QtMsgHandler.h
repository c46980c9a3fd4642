#pragma once

#include <QString>
#include <QtGlobal>

#include <boost/function.hpp>

class QMessageLogContext;

namespace Utils
{
    // Lets any number of owners receive Qt's diagnostic messages. The first object installs
    // one process-wide Qt message handler, which stays installed; with no owner registered,
    // messages go to the handler that was installed before it.
    class QtMsgHandler
    {
    public:
        struct Msg
        {
            Msg(QtMsgType type, const QMessageLogContext* pContext, const QString& text)
                : m_type(type), m_pContext(pContext), m_text(text)
            {
            }

            QtMsgType m_type;
            const QMessageLogContext* m_pContext;
            QString m_text;

            // Both need the context: fatal "m_pContext != 0" without one.
            QString Category() const;
            // "file:line" when the context names a file, then (after a blank when that part
            // is not empty) the function when it names one; empty when it names neither.
            QString Location() const;
        };

        // Any value other than HrPassOn ends the dispatch of the message.
        enum HookResult
        {
            HrStop = 0,
            HrPassOn = 1,
        };

        using Hook = boost::function<HookResult(const Msg&)>;

        // Hooks run in registration order, on the thread of the message, without the
        // process-wide mutex held (so a hook may take other locks); a hook removed while a
        // message is walked is not called after its removal, and the destructor returns once
        // no other thread is inside this owner's hook.
        explicit QtMsgHandler(const Hook& hook);
        ~QtMsgHandler();
        QtMsgHandler(const QtMsgHandler&) = delete;
        QtMsgHandler& operator=(const QtMsgHandler&) = delete;
    };
}
