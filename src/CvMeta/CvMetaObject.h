#pragma once

// Records and the description cache.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

namespace CvMeta
{
    class Info;

    // Base of every record that describes its fields. No data of its own; single
    // inheritance puts it at the record's first byte, and field offsets count from it.
    class ObjectBase
    {
    public:
        // Slot 0: the cached description for a type-information name, or empty.
        virtual boost::shared_ptr<const Info> GetInfoFromCache(std::string_view typeName) const = 0;
        // Slot 1: stores a description that was just built.
        virtual void PutInfoToCache(const boost::shared_ptr<const Info>& info) const = 0;
        // Slot 2: builds a new description of the record's own type.
        virtual boost::shared_ptr<const Info> CreateMetaInfo() const = 0;
        virtual ~ObjectBase() = default;
        // Slot 4: a text of the record's own in place of the field dump.
        virtual boost::optional<std::wstring> ToStringOverride() const { return boost::none; }

        // The description of the dynamic type, from the cache or built (and cached) now.
        boost::shared_ptr<const Info> MetaInfo() const;
        // The same as the cached description, without reference counting: the cache keeps
        // every description it holds until the process ends. For the field walk.
        const Info& CachedMetaInfo() const;
        // Every field to its empty value.
        void Clear();
        // Indented text of the fields for the log.
        std::wstring ToString() const;

    protected:
        ObjectBase() = default;
        ObjectBase(const ObjectBase&) = default;
        ObjectBase& operator=(const ObjectBase&) = default;
    };

    template <class Cache>
    class ObjectBaseCached : public ObjectBase
    {
    public:
        boost::shared_ptr<const Info> GetInfoFromCache(std::string_view typeName) const override
        {
            return Cache::Get(typeName);
        }
        void PutInfoToCache(const boost::shared_ptr<const Info>& info) const override { Cache::Put(info); }
    };

    // The process-wide description store: keyed by type-information name, the first
    // description stored for a name wins. Descriptions are built outside the lock.
    class DefaultMetaCache
    {
    public:
        static boost::shared_ptr<const Info> Get(std::string_view typeName);
        static void Put(const boost::shared_ptr<const Info>& info);
        // Number of cached descriptions (for tests).
        static std::size_t Size();
    };
}
