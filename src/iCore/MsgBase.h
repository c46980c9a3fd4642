#pragma once

// The abstract message: one call to be made on a message object's own thread.

#include <string>

#include "iCore/MsgAlloc.h"
#include "iCore/MsgObjectBase.h"
#include "Utils/SafeRef.h"

namespace iCore
{
    class MsgBase
    {
    public:
        explicit MsgBase(MsgObjectBase* pObject);

        virtual void Execute() = 0;
        virtual ~MsgBase();
        virtual MsgBase* Clone() const = 0;
        virtual std::string GetText() const = 0;

        MsgBase(const MsgBase&) = delete;
        MsgBase& operator=(const MsgBase&) = delete;

        bool IsDestinationTo(const MsgObjectBase* p) const { return m_destination.Get() == p; }

        // Messages cross threads by the million: see MsgAlloc.h.
        static void* operator new(std::size_t size) { return detail::MsgAlloc(size); }
        static void operator delete(void* p, std::size_t size) noexcept { detail::MsgFree(p, size); }

    protected:
        // The destination must not have been asked to go away.
        void CheckDestination() const;
        // The destination must be the very object the message was made for.
        void CheckSignature() const;

    private:
        static MsgObjectBase* Checked(MsgObjectBase* pObject);

        Utils::SafeRef<MsgObjectBase> m_destination;
        int m_checkSignature;
    };
}
