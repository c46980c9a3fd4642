/*
 * Ties a signal and the OnAction slot together through Qt's meta-objects, looking both up by plain
 * name at run time. The queued call needs a running event loop on this object's thread.
 */
#include "Utils/QtSignalToFunc.h"

#include "ESS/Assert.h"

namespace Utils
{
    QtSignalToFunc::QtSignalToFunc(QObject& sender, const std::string& signalMethod, const Fn& fn)
        : m_fn(fn)
    {
        ESS_ASSERT(m_fn);
        ESS_ASSERT(!signalMethod.empty());
        QMetaMethod slot = FindMethod(*this, "OnAction");
        QMetaMethod signal = FindMethod(sender, signalMethod);
        m_connection = QObject::connect(&sender, signal, this, slot, Qt::QueuedConnection);
        // FindMethod also matches slots and other invokable methods; connecting one of those as
        // the signal fails here.
        ESS_ASSERT(m_connection);
    }

    QMetaMethod QtSignalToFunc::FindMethod(const QObject& object, const std::string& name)
    {
        const QMetaObject* meta = object.metaObject();
        QMetaMethod found;
        bool any = false;
        // Inherited methods count too, and overloads share a name: "destroyed" of QObject is
        // listed with and without its argument, so it is fatal as a duplicate.
        for (int i = 0; i < meta->methodCount(); ++i)
        {
            QMetaMethod m = meta->method(i);
            ESS_ASSERT(m.isValid());
            if (m.name().toStdString() != name) continue;
            if (any) ESS_HALT("Duplicate method: " + name);
            found = m;
            any = true;
        }
        if (!any) ESS_HALT("Method not found: " + name);
        return found;
    }

    void QtSignalToFunc::OnAction()
    {
        m_fn();
    }
}
