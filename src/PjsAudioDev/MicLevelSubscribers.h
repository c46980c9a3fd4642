#pragma once

// The subscribers to the published microphone level. Subscribing and unsubscribing build a new
// list and swap it in (copy on write); the capture thread takes the current list by its
// reference count and calls it after letting go of the owner's lock, so publishing neither
// copies functions nor allocates on the audio thread. Every call is made under the owner's
// lock (the driver profile's). A subscriber may still be called once after its handle went,
// from a list taken just before: it must tolerate a late call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "Utils/Notification.h"

namespace PjsAudioDev
{
    class MicLevelSubscribers : boost::noncopyable
    {
    public:
        using Fn = boost::function<void(int)>;
        struct Entry
        {
            std::uint64_t m_id;
            Fn m_fn;
        };
        using List = std::shared_ptr<const std::vector<Entry>>;

        MicLevelSubscribers();
        // Handles that outlive the list are detached: their release then does nothing.
        ~MicLevelSubscribers();

        // Subscribes fn until the handle's last copy goes.
        Utils::NotificationHandle CreateHandle(const Fn& fn);
        std::size_t Size() const { return m_list->size(); }
        // The subscribers now; taking it only counts a reference.
        const List& Current() const { return m_list; }

    private:
        class Handle;
        struct Link
        {
            MicLevelSubscribers* m_owner;
        };

        void Remove(std::uint64_t id);

        List m_list;
        std::uint64_t m_nextId = 1;
        std::shared_ptr<Link> m_link;
    };
}
