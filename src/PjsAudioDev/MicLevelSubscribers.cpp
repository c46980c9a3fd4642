/*
 * Keeps the level callbacks in a list that is replaced whole at each change, and hands out handles
 * whose destruction removes their entry. A handle reaches the owner through a weak reference to
 * m_link, which the owner holds, so it finds nothing once the owner is gone.
 */
#include "PjsAudioDev/MicLevelSubscribers.h"

#include "ESS/Assert.h"

namespace PjsAudioDev
{
    class MicLevelSubscribers::Handle : public Utils::IBasicInterface
    {
    public:
        Handle(std::weak_ptr<Link> link, std::uint64_t id) : m_link(std::move(link)), m_id(id) {}
        ~Handle() override
        {
            if (const std::shared_ptr<Link> link = m_link.lock()) link->m_owner->Remove(m_id);
        }

    private:
        std::weak_ptr<Link> m_link;
        const std::uint64_t m_id;
    };

    MicLevelSubscribers::MicLevelSubscribers()
        : m_list(std::make_shared<std::vector<Entry>>()), m_link(std::make_shared<Link>(Link{this}))
    {
    }

    MicLevelSubscribers::~MicLevelSubscribers() { m_link.reset(); }

    Utils::NotificationHandle MicLevelSubscribers::CreateHandle(const Fn& fn)
    {
        ESS_ASSERT(fn);
        const std::uint64_t id = m_nextId++;
        auto list = std::make_shared<std::vector<Entry>>(*m_list);
        list->push_back(Entry{id, fn});
        m_list = std::move(list);
        return Utils::NotificationHandle(new Handle(m_link, id));
    }

    void MicLevelSubscribers::Remove(std::uint64_t id)
    {
        auto list = std::make_shared<std::vector<Entry>>();
        list->reserve(m_list->size());
        for (const Entry& e : *m_list)
            if (e.m_id != id) list->push_back(e);
        // Exactly one entry has to go: ids come from a rising counter, and a handle removes its
        // own id once, in its destructor.
        ESS_ASSERT(list->size() + 1 == m_list->size());
        m_list = std::move(list);
    }
}
