#pragma once

// The two message templates: a member call with one parameter, and one without.

#include <string>
#include <type_traits>
#include <typeinfo>

#include "iCore/MsgBase.h"
#include "Platform/TypeName.h"

namespace iCore
{
    namespace detail
    {
        // A message that owns a pointer argument deletes it; other arguments go with the message.
        template <class P>
        void TryDeletePointer(P& p)
        {
            if constexpr (std::is_pointer_v<P>)
            {
                ESS_ASSERT(p != 0);
                delete p;
                p = nullptr;
            }
        }
    }

    // TObj is the destination pointer type, TFn a member of the destination taking TParam
    // (by value or by const reference).
    template <class TObj, class TFn, class TParam>
    class MsgParam : public MsgBase
    {
        static_assert(std::is_pointer_v<TObj>, "the destination type is a pointer");

    public:
        MsgParam(TObj obj, TFn fn, const TParam& param, bool keepParam)
            : MsgBase(obj), m_obj(obj), m_fn(fn), m_param(param), m_keepParam(keepParam)
        {
        }

        ~MsgParam() override
        {
            if (!m_keepParam) detail::TryDeletePointer(m_param);
        }

        void Execute() override
        {
            CheckDestination();
            CheckSignature();
            // The handler sees a const view (or its own copy), so a pattern message stays intact.
            (m_obj->*m_fn)(static_cast<const TParam&>(m_param));
        }

        MsgBase* Clone() const override
        {
            ESS_ASSERT(m_keepParam);
            return new MsgParam(m_obj, m_fn, m_param, m_keepParam);
        }

        std::string GetText() const override
        {
            return "Msg " + Platform::RawTypeName(typeid(TObj)) + " param " + Platform::RawTypeName(typeid(TParam));
        }

    private:
        TObj m_obj;
        TFn m_fn;
        TParam m_param;
        bool m_keepParam;
    };

    template <class TObj, class TFn>
    class MsgSimple : public MsgBase
    {
        static_assert(std::is_pointer_v<TObj>, "the destination type is a pointer");

    public:
        MsgSimple(TObj obj, TFn fn) : MsgBase(obj), m_obj(obj), m_fn(fn) {}

        void Execute() override
        {
            CheckDestination();
            CheckSignature();
            (m_obj->*m_fn)();
        }

        MsgBase* Clone() const override { return new MsgSimple(m_obj, m_fn); }

        std::string GetText() const override { return "Msg " + Platform::RawTypeName(typeid(TObj)); }

    private:
        TObj m_obj;
        TFn m_fn;
    };
}
