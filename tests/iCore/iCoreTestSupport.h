/*
 * Lets a test run work on a message thread and compare what ran, in order, as one string.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"

namespace iCoreTest
{
    // An object that records, on its thread, the names of the messages it runs.
    class Rec : public iCore::MsgObject
    {
    public:
        Rec(iCore::MsgThread& t, std::vector<std::string>& log, ThreadOwnershipMode mode = ThreadOwns)
            : MsgObject(t, mode), m_log(log)
        {
        }
        void Post(const std::string& name)
        {
            PutFunctor([this, name] { m_log.push_back(name); });
        }
        // Held by reference, so the log must outlive the object; other threads read it through
        // RunOn or once the thread has ended.
        std::vector<std::string>& m_log;
    };

    inline std::string Join(const std::vector<std::string>& v)
    {
        std::string s;
        // "a" and "b" give "a b"; an empty log gives "".
        for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
        return s;
    }

    inline void RunOn(iCore::MsgThread& t, const boost::function<void()>& fn)
    {
        iCore::MsgThreadFnBlocked(t, fn);
    }
}
