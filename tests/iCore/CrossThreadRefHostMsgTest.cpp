/*
 * Checks that a call made through a CrossThreadRef from any thread is queued to the host's message
 * thread and runs there while the host lives. The return value says whether the call was accepted,
 * not whether it ran, so the test uses empty blocked calls to let the queue drain before it counts
 * runs.
 */
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "iCore/CrossThreadRefHostMsg.h"
#include "iCore/MsgThreadFn.h"
#include "iCoreTestSupport.h"

using Utils::CtRefImpl::CrossThreadRef;
using Utils::CtRefImpl::CrossThreadRefHostMsg;

namespace
{
    // The host is a member, so it is destroyed before the MsgObject base it was built on.
    class Owner : public iCore::MsgObject
    {
    public:
        explicit Owner(iCore::MsgThread& t) : MsgObject(t, CreatorOwns), host(*this) {}
        CrossThreadRefHostMsg host;
    };

    TEST(CrossThreadRefHostMsg, WorkerCallRunsOnOwnerThreadOnlyWhileHostLives)
    {
        iCore::MsgThread thread("Owner", Platform::NormalPriority, true);
        std::unique_ptr<Owner> owner;
        std::atomic<int> runs{0};
        std::atomic<bool> onOwnerThread{true};
        CrossThreadRef ref;
        // The owner is both created and deleted inside the message thread, where its MsgObject
        // base belongs.
        iCore::MsgThreadFnBlocked(thread, [&] {
            owner = std::make_unique<Owner>(thread);
            ref = owner->host.MakeRef([&] {
                if (!thread.InCurrentThreadContext()) onOwnerThread = false;
                ++runs;
            });
        });

        bool accepted = false;
        std::thread([&] { accepted = ref(); }).join();
        EXPECT_TRUE(accepted);
        iCore::MsgThreadFnBlocked(thread, [] {});
        EXPECT_EQ(runs.load(), 1);
        EXPECT_TRUE(onOwnerThread.load());

        // Queued while alive, run after the end: dropped on the owner's thread.
        iCore::MsgThreadFnBlocked(thread, [&] {
            // Accepted but still queued when DoDestroy follows in the same message, so it must be
            // dropped.
            EXPECT_TRUE(ref());
            owner->host.DoDestroy();
        });
        iCore::MsgThreadFnBlocked(thread, [] {});
        EXPECT_EQ(runs.load(), 1);

        // Called after the end: refused.
        std::thread([&] { accepted = ref(); }).join();
        EXPECT_FALSE(accepted);
        iCore::MsgThreadFnBlocked(thread, [&] { owner.reset(); });
        EXPECT_EQ(runs.load(), 1);
        // The last reference goes after the host and its owner.
        ref.Clear();
    }
}
