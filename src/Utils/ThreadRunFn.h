#pragma once

// Runs one function on a new Platform::Thread.

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "Utils/IBasicInterface.h"

namespace Utils
{
    // Starts a thread named name (or "ThreadRunFn") + "/" + the creator's name that calls fn,
    // then exitFn (when not empty) also when fn throws; returns once the thread runs.
    // Destroying the result waits without limit for the thread to end. An exception escaping
    // fn ends the process (location "Platform::Thread").
    std::unique_ptr<IVirtualDestroy> ThreadRunFn(const boost::function<void()>& fn, const std::string& name,
                                                 const boost::function<void()>& exitFn = {});
}
