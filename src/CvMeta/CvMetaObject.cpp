#include "CvMeta/CvMetaObject.h"

#include <functional>
#include <typeinfo>

#include "CvMeta/CvMetaInfo.h"
#include "ESS/Assert.h"

namespace CvMeta
{
    namespace
    {
        struct CacheStore
        {
            std::mutex m_mutex;
            // std::less<> lets a lookup use the type name without building a std::string.
            std::map<std::string, boost::shared_ptr<const Info>, std::less<>> m_map;
        };

        CacheStore& Store()
        {
            static CacheStore store;
            return store;
        }

        // Per thread, the descriptions already taken from the cache, by type: a lookup
        // without the cache's lock. Only cached descriptions go in, and the cache keeps them
        // until the process ends, so plain pointers stay valid.
        struct ThreadSlot
        {
            const std::type_info* type;
            const Info* info;
        };
        constexpr std::size_t c_threadSlots = 64;
        thread_local ThreadSlot t_slots[c_threadSlots];

        ThreadSlot& SlotOf(const std::type_info& type)
        {
            return t_slots[(reinterpret_cast<std::uintptr_t>(&type) >> 4) % c_threadSlots];
        }
    }

    boost::shared_ptr<const Info> ObjectBase::MetaInfo() const
    {
        const std::type_info& type = typeid(*this);
        ThreadSlot& slot = SlotOf(type);
        if (slot.type == &type) return slot.info->shared_from_this();

        boost::shared_ptr<const Info> p = GetInfoFromCache(type.name());
        if (p)
        {
            slot = ThreadSlot{&type, p.get()};
            return p;
        }
        // Built without a lock: a builder asks for the descriptions of nested records.
        p = CreateMetaInfo();
        ESS_ASSERT(p != 0);
        PutInfoToCache(p);
        return p;
    }

    const Info& ObjectBase::CachedMetaInfo() const
    {
        const std::type_info& type = typeid(*this);
        ThreadSlot& slot = SlotOf(type);
        if (slot.type == &type) return *slot.info;

        boost::shared_ptr<const Info> p = GetInfoFromCache(type.name());
        if (!p)
        {
            boost::shared_ptr<const Info> made = CreateMetaInfo();
            ESS_ASSERT(made != 0);
            PutInfoToCache(made);
            // The first description stored for the type is the one the cache keeps. A record
            // that takes its description from a base's CreateMetaInfo finds it under the base's
            // name, not its own: then the one just made is used.
            p = GetInfoFromCache(type.name());
            if (!p) p = GetInfoFromCache(made->m_typeName);
            ESS_ASSERT(p != 0);
        }
        slot = ThreadSlot{&type, p.get()};
        return *p;
    }

    boost::shared_ptr<const Info> DefaultMetaCache::Get(std::string_view typeName)
    {
        CacheStore& s = Store();
        std::lock_guard<std::mutex> lock(s.m_mutex);
        auto i = s.m_map.find(typeName);
        if (i == s.m_map.end()) return {};
        return i->second;
    }

    void DefaultMetaCache::Put(const boost::shared_ptr<const Info>& info)
    {
        CacheStore& s = Store();
        std::lock_guard<std::mutex> lock(s.m_mutex);
        ESS_ASSERT(info);
        // The first description stored for a type stays.
        s.m_map.emplace(info->m_typeName, info);
    }

    std::size_t DefaultMetaCache::Size()
    {
        CacheStore& s = Store();
        std::lock_guard<std::mutex> lock(s.m_mutex);
        return s.m_map.size();
    }
}
