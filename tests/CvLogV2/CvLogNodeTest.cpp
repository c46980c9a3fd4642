/*
 * Exercises the tree of log nodes: how a Log gets its unique name under a parent, how level masks
 * pass down, and what is reported when handles are misused. The tests build short-lived Log
 * objects below the root log and read the results from the nodes or from the records caught by a
 * memory device. The level options belong to the shared log root, so they reach beyond the Log
 * objects of one test.
 */
#include <gtest/gtest.h>

#include "CvLogTestUtils.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "CvLogV2/CvLogStreamV2.h"
#include "Support/EssDeath.h"

using namespace CvLogV2;
using namespace CvLogTest;

namespace
{
    const LegacyTags& T() { return LegacyTags::Instance(); }
}

TEST(CvLogNode, NamesAndPaths)
{
    ScopedDirections dirs([](LogDirections& d) { MemDirection(d); });
    EXPECT_EQ(GetRootLog().FullName(), "R");
    Log app(GetRootLog(), "NodeApp");
    EXPECT_EQ(app.FullName(), "R.NodeApp");
    Log t0(app, "Trans", CtorMode::Generator);
    Log t1(app, "Trans", CtorMode::Generator);
    EXPECT_EQ(t0.FullName(), "R.NodeApp.Trans-0");
    EXPECT_EQ(t1.FullName(), "R.NodeApp.Trans-1");
    // The generator number is counted per parent, not per name: after Trans-0 and Trans-1 the next
    // is 2. An empty name is replaced by "log" in this mode.
    Log g(app, "", CtorMode::Generator);
    EXPECT_EQ(g.FullName(), "R.NodeApp.log-2");
}

TEST(CvLogNode, UniqueConflictRepaired)
{
    std::shared_ptr<MemDevice> mem;
    ScopedDirections dirs([&](LogDirections& d) { mem = MemDirection(d); });
    Log parent(GetRootLog(), "NodeConf");
    // Opens all sixteen levels, so that the conflict message, which is logged on the parent's
    // path, gets through.
    parent.SetLevel(0xFFFF, true);
    Log a(parent, "Net");
    Log b(parent, "Net");
    EXPECT_EQ(b.FullName(), "R.NodeConf.Net_err-0");
    auto hits = Containing(mem->texts, L"Unique name 'Net' conflict, use 'Net_err-0' instead");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].find(L"| [R.NodeConf] | [LogError] |"), std::wstring::npos);
}

TEST(CvLogNode, BadNamesAreFatal)
{
    // The message also lists the name's bytes in hex, which makes unprintable characters visible:
    // 61 2e 62 is "a.b".
    EXPECT_ESS_FATAL(Log(GetRootLog(), "a.b"), "Bad log name 'a.b' (61 2e 62)");
    EXPECT_ESS_FATAL(Log(GetRootLog(), "a\tb"), "Bad log name");
    EXPECT_ESS_FATAL(Log(GetRootLog(), "\xC3\xA4"), "Bad log name");
    EXPECT_ESS_ASSERT(Log(GetRootLog(), ""), "!origName.empty()");
}

TEST(CvLogNode, DeadHandleIsFatal)
{
    // Placement new separates the lifetime of the handle from its memory: after the destructor
    // call the storage still exists, and the check can report the dead node.
    alignas(Log) unsigned char storage[sizeof(Log)];
    Log* p = new (storage) Log(GetRootLog(), "NodeDead");
    p->~Log();
    EXPECT_ESS_FATAL(p->Add(T().Info, "x"), "Log node(0x");
}

TEST(CvLogNode, LevelInheritanceAndConfig)
{
    std::shared_ptr<MemDevice> mem;
    ScopedDirections dirs([&](LogDirections& d) { mem = MemDirection(d); });
    // The option numbers are not masks and do not grow with them: 4 gives 0xFFFF here, while 8
    // gives 0xFF.
    ASSERT_TRUE(GetLogRoot().SetLevelOptions("R = 4; R.Inh.Cfg = 8]"));
    Log inh(GetRootLog(), "Inh");
    Log cfg(inh, "Cfg");
    Log other(inh, "Other");
    EXPECT_EQ(cfg.Node().Mask(), 0xFFu);
    EXPECT_EQ(other.Node().Mask(), 0xFFFFu);
    EXPECT_EQ(Containing(mem->texts, L"lev 'LogTrace]' from config").size(), 1u);
    // Inh takes its level from R, and Other takes it from Inh.
    EXPECT_EQ(Containing(mem->texts, L"lev 'User]' inherited").size(), 2u);

    // This overrides the configured level of Cfg too, and a child created afterwards starts from
    // the parent's new mask.
    inh.SetLevel(0, true);
    EXPECT_EQ(other.Node().Mask(), 0u);
    Log later(inh, "Later");
    EXPECT_EQ(later.Node().Mask(), 0u);
    EXPECT_EQ(cfg.Node().Mask(), 0u);

    // The next options overwrite explicit masks.
    ASSERT_TRUE(GetLogRoot().SetLevelOptions("R = 3; R.Inh.Cfg = 2"));
    EXPECT_EQ(later.Node().Mask(), 0x7Fu);
    EXPECT_EQ(cfg.Node().Mask(), 0x1Fu);
}

TEST(CvLogNode, DetachedChildrenReported)
{
    std::shared_ptr<MemDevice> mem;
    ScopedDirections dirs([&](LogDirections& d) { mem = MemDirection(d); });
    auto parent = std::make_unique<Log>(GetRootLog(), "Detach");
    parent->SetLevel(0xFFFF, true);
    Log c1(*parent, "C1");
    Log c2(*parent, "C2");
    // The children are still alive at this point, so the parent's destructor finds two of them
    // attached.
    parent.reset();
    auto hits = Containing(mem->texts, L"dtor: 0 copy remains + 2 children");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NE(hits[0].find(L"[Error]"), std::wstring::npos);
}

TEST(CvLogNode, DetachedChildrenFatalInDebugMode)
{
    EXPECT_ESS_FATAL(
        {
            GetLogRoot().SetDebugMode(true);
            auto parent = std::make_unique<Log>(GetRootLog(), "DetachDbg");
            Log c1(*parent, "C1");
            parent.reset();
        },
        "CvLog detached children, node R.DetachDbg");
}

TEST(CvLogNode, ChildrenTextAndDump)
{
    Log p(GetRootLog(), "Dump");
    p.SetLevel(0x7F, true);
    EXPECT_EQ(p.Node().ChildrenText(false), "no children");
    Log a(p, "A");
    Log b(p, "B");
    Log c(p, "C");
    // Two names are listed at most here; the third is counted but shown as dots.
    EXPECT_EQ(p.Node().ChildrenText(false), "3 children\nA\nB\n...");
    std::vector<std::string> lines;
    p.Node().DumpTree(lines, 0);
    // One line for the node and one for each child, which is indented by four spaces with the "="
    // kept in the same column.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Dump                 = Info]");
    EXPECT_EQ(lines[1], "    A                = Info]");
}
