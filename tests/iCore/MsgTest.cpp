/*
 * Checks the text of a parameter message and who deletes its pointer argument. The last
 * constructor argument decides: true keeps the argument, false makes the message delete it if it
 * was not executed. Counted makes such deletions visible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "iCore/MsgTemplates.h"
#include "iCoreTestSupport.h"
#include "Support/EssDeath.h"

using namespace iCore;
using namespace iCoreTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{
    struct Counted
    {
        explicit Counted(int& d) : deleted(d) {}
        virtual ~Counted() { ++deleted; }
        int& deleted;
    };

    // Owned by its thread, so the tests create it with new and leave the deletion to the thread.
    class Target : public MsgObject
    {
    public:
        explicit Target(MsgThread& t) : MsgObject(t, ThreadOwns), timer(this, &Target::OnTimer) {}
        void OnTimer(MsgTimer*) {}
        void Take(Counted*) {}
        MsgTimer timer;
    };

    using TakeMsg = MsgParam<Target*, void (Target::*)(Counted*), Counted*>;
}

TEST(Msg, TextOwnershipAndClone)
{
    MsgThread t("T", Platform::NormalPriority, true);
    RunOn(t, [&] {
        auto* target = new Target(t);
        // The timer is a member of the target, so the message must keep it and not delete it.
        MsgParam<Target*, void (Target::*)(MsgTimer*), MsgTimer*> timerMsg(target, &Target::OnTimer, &target->timer, true);
        EXPECT_THAT(timerMsg.GetText(), StartsWith("Msg "));
        EXPECT_THAT(timerMsg.GetText(), HasSubstr("Target"));
        EXPECT_THAT(timerMsg.GetText(), HasSubstr(" param "));
        EXPECT_THAT(timerMsg.GetText(), HasSubstr("MsgTimerT<int>"));
        delete timerMsg.Clone();

        // An unexecuted message deletes a pointer argument it owns, and only then.
        int deleted = 0;
        delete new TakeMsg(target, &Target::Take, new Counted(deleted), false);
        EXPECT_EQ(deleted, 1);
        // Lives on the stack; deleting it through the message would be invalid.
        Counted kept(deleted);
        delete new TakeMsg(target, &Target::Take, &kept, true);
        EXPECT_EQ(deleted, 1);
    });
}

// Two messages owning one pointer would delete it twice, so Clone asserts that the argument is
// kept.
TEST(MsgDeath, CloneOfOwningMessage)
{
    EXPECT_ESS_ASSERT(
        {
            MsgThread t("T", Platform::NormalPriority, true);
            RunOn(t, [&] {
                int deleted = 0;
                TakeMsg msg(new Target(t), &Target::Take, new Counted(deleted), false);
                msg.Clone();
            });
        },
        "m_keepParam");
}
