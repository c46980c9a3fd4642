#pragma once

#include <vector>

#include <boost/function.hpp>

namespace Utils
{
    // Collects work that static objects must not do during static initialisation and runs
    // it once, by order number, when start-up calls DoInit.
    class DelayInitHost
    {
    public:
        using Fn = boost::function<void()>;

        static DelayInitHost& Instance();

        void Register(const Fn& f, int order);
        void DoInit();
        bool InitDone() const { return m_initDone; }

    private:
        struct Item
        {
            Fn fn;
            int order;
        };

        bool m_initDone = false;
        std::vector<Item> m_items;
    };

    // A static registration object.
    class DelayInit
    {
    public:
        template <class F>
        DelayInit(F f, int order)
        {
            DelayInitHost::Instance().Register(DelayInitHost::Fn(f), order);
        }
    };
}
