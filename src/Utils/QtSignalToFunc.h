#pragma once

#include <string>

#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>

#include <boost/function.hpp>

namespace Utils
{
    // Connects a signal of any object, named by text, to a plain function: when the signal
    // fires, the function runs on this object's thread (queued connection).
    class QtSignalToFunc : public QObject
    {
        Q_OBJECT

    public:
        using Fn = boost::function<void()>;

        QtSignalToFunc(QObject& sender, const std::string& signalMethod, const Fn& fn);

        // The one method of the object's class whose plain name is `name`; a second match
        // is fatal ("Duplicate method: "), as is none ("Method not found: ").
        static QMetaMethod FindMethod(const QObject& object, const std::string& name);

    private Q_SLOTS:
        void OnAction();

    private:
        Fn m_fn;
        QMetaObject::Connection m_connection;
    };
}
