#pragma once

// A named background thread that runs queued tasks one after the other.

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    class IWorkerThread : public IVirtualDestroy
    {
    public:
        // Queues f (fatal "f" when empty).
        virtual void Exec(boost::function<void()> f) = 0;
        // Runs f on the worker and waits up to timeoutMs (c_infiniteTimeout: no limit); false
        // on a time-out, after which f still runs. From the worker itself f runs at once.
        virtual bool ExecSync(const boost::function<void()>& f, unsigned timeoutMs) = 0;
    };

    // The thread is running and its id known when this returns. Destroying the worker runs
    // every task queued so far, then ends the thread.
    std::unique_ptr<IWorkerThread> CreateWorkerThread(const std::string& name);
}
