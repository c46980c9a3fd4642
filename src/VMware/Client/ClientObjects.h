#pragma once

// The objects of the driver start that live until the client terminates the channel.

#include <memory>
#include <optional>
#include <vector>

#include "Utils/IBasicInterface.h"
#include "Utils/ThreadContext.h"

namespace CvLogV2 { class Log; }

namespace VMware::Client
{
    // Destroyed in the order they were added; added on one thread.
    class ClientObjects
    {
    public:
        ClientObjects() = default;
        // Also reached at unload without a terminate event; the thread no longer matters.
        ~ClientObjects();
        ClientObjects(const ClientObjects&) = delete;
        ClientObjects& operator=(const ClientObjects&) = delete;

        void Add(std::unique_ptr<Utils::IVirtualDestroy> obj);
        bool Empty() const { return m_arr.empty(); }
        // False when the registry was cleared before: a repeated terminate event.
        bool Clear(CvLogV2::Log& log);

    private:
        void DestroyAll();

        std::vector<std::unique_ptr<Utils::IVirtualDestroy>> m_arr;
        std::optional<Utils::ThreadContextChecker> m_thread;
        bool m_cleared = false;
    };
}
