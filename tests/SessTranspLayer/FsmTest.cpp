/*
 * Tests of a table-driven state machine: rows of event class, begin state, end state and handler
 * go in through Add, and DoEvent picks a row by its score, runs the handler and then switches the
 * state. The fixture's machines write their state changes, unmatched events and handler runs into
 * three logs, which the tests compare with the expected order. Rows have to be added before the
 * first DoEvent, which closes the table. The later tests expect the machine to stop with a given
 * text when a table or a handler breaks its rules.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Support/EssDeath.h"
#include "Utils/Fsm.h"

namespace FsmTests
{
    // Rows match on the concrete event class, so the empty classes EvA and EvB differ by type
    // alone. EvC also carries a number, from which a handler can pick the next state.
    struct EvBase : Utils::FsmBaseEvent {};
    struct EvA : EvBase {};
    struct EvB : EvBase {};
    struct EvC : EvBase
    {
        explicit EvC(int v = 0) : value(v) {}
        int value;
    };

    // The numeric values 0 to 3 matter: StName indexes its table with them, EvC's value is cast to
    // them, and a state prints as its number when there is no converter.
    enum St { s0, s1, s2, s3 };

    using Machine = Utils::Fsm<EvBase, St>;
    using Special = Utils::FsmSpecState;

    // Valid for s0 to s3 only, as the index is not checked.
    std::string StName(St s)
    {
        static const char* const names[] = {"s0", "s1", "s2", "s3"};
        return names[s];
    }

    // A machine that records what its hooks and handlers see.
    class FsmTest : public ::testing::Test
    {
    protected:
        // The hooks capture the fixture, so a machine made here must not outlive it. With
        // firstMatch false the best-scoring row wins; with true the first row that fits at all is
        // taken.
        Machine Make(St initial, bool firstMatch = false)
        {
            return Machine(
                initial, firstMatch, [this](St a, St b) { changes.emplace_back(a, b); },
                [this](const EvBase& ev) { unmatched.push_back(ev.ToString()); }, StName);
        }

        // A handler that notes its name and the state the machine was in while it ran.
        auto Note(Machine& m, const std::string& name)
        {
            // The machine is captured by reference and must stay alive and in place while the
            // handler can run. Its state is read at run time, not when the row is added, so the
            // note shows whether the switch has already happened.
            return [this, &m, name](const EvBase&) { ran.push_back(name + "@" + StName(m.GetState())); };
        }

        // Pairs of old and new state, in the order of the switches.
        std::vector<std::pair<St, St>> changes;
        std::vector<std::wstring> unmatched;
        std::vector<std::string> ran;
    };

    // An IDir that matches every event class: Dir never does, so Compare's scores 1 and 2 are
    // reachable only this way.
    class AnyEventDir : public Machine::IDir
    {
    public:
        // One state serves as begin and end, since the scores expected from this class vary with
        // the begin state and the event only. EventTypeName returns a text that is no event's type
        // name, so a match has to come from AnyEvent.
        explicit AnyEventDir(Machine::State begin) : m_begin(std::move(begin)) {}
        const Machine::State& Begin() const override { return m_begin; }
        const Machine::State& End() const override { return m_begin; }
        const char* EventTypeName() const override { return "any"; }
        bool AnyEvent() const override { return true; }
        void Run(const EvBase&) override {}

    private:
        Machine::State m_begin;
    };
}

using namespace FsmTests;

TEST_F(FsmTest, CompareScoresStateAndEventMatches)
{
    // The handler is left empty because Compare scores a row without running it.
    Machine::Dir<EvA, std::function<void(const EvA&)>> exact(Machine::State(s1), Machine::State(s2), {});
    Machine::Dir<EvA, std::function<void(const EvA&)>> anyState(Machine::State(Special::_AnyState_),
                                                               Machine::State(s2), {});
    // The extra parentheses are needed: without them this line would declare a function with a
    // parameter named s1.
    AnyEventDir anyEventExact((Machine::State(s1)));
    AnyEventDir anyEventAny((Machine::State(Special::_AnyState_)));
    const char* a = typeid(EvA).name();
    const char* b = typeid(EvB).name();

    // Both halves of a row have to fit. The exact row in s1 scores cmpNone for EvB although the
    // state matches, while the _AnyState_ row in s3 still scores for EvA.
    struct Case
    {
        const Machine::IDir& dir;
        St state;
        const char* ev;
        Machine::CmpResult expected;
    } cases[] = {
        {exact, s1, a, Machine::cmpExact},
        {exact, s0, a, Machine::cmpNone},
        {exact, s1, b, Machine::cmpNone},
        {anyState, s3, a, Machine::cmpExactEventAnyState},
        {anyState, s3, b, Machine::cmpNone},
        {anyEventExact, s1, b, Machine::cmpAnyEventExactState},
        {anyEventExact, s2, b, Machine::cmpNone},
        {anyEventAny, s2, b, Machine::cmpAnyEventAnyState},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, Machine::Compare(c.state, c.ev, c.dir)) << StName(c.state) << " " << c.ev;
    }
}

TEST_F(FsmTest, ExactStateWinsOverAnyStateWhicheverComesFirst)
{
    // Both insertion orders must give the same result, because without firstMatch the score
    // decides and not the position.
    for (bool anyFirst : {true, false})
    {
        // The log belongs to the fixture and would otherwise carry the first pass into the second.
        ran.clear();
        Machine m = Make(s1);
        auto addAny = [&] { m.Add<EvA>(Special::_AnyState_, Special::_SameState_, Note(m, "any")); };
        if (anyFirst) addAny();
        m.Add<EvA>(s1, s2, Note(m, "exact"));
        if (!anyFirst) addAny();

        m.DoEvent(EvA(), Utils::FsmTable(0));
        m.DoEvent(EvA(), Utils::FsmTable(0));  // now in s2: only the _AnyState_ row fits
        EXPECT_EQ((std::vector<std::string>{"exact@s1", "any@s2"}), ran) << "anyFirst " << anyFirst;
        EXPECT_EQ(s2, m.GetState());
    }
}

TEST_F(FsmTest, FirstMatchTakesFirstNonZeroScore)
{
    Machine m = Make(s1, true);
    // In s1 both rows fit. This one has the weaker match but comes first, so it is taken, and
    // _SameState_ keeps the machine in s1; the exact row would have moved it to s2.
    m.Add<EvA>(Special::_AnyState_, Special::_SameState_, Note(m, "any"));
    m.Add<EvA>(s1, s2, Note(m, "exact"));
    m.DoEvent(EvA(), Utils::FsmTable(0));
    EXPECT_EQ(std::vector<std::string>{"any@s1"}, ran);
    EXPECT_EQ(s1, m.GetState());
}

TEST_F(FsmTest, UnmatchedEventReachesHookAndKeepsState)
{
    Machine m = Make(s0);
    m.Add<EvA>(s0, s1, Note(m, "a"));
    m.Add<EvB>(s1, s2, Note(m, "b"));
    m.DoEvent(EvB(), Utils::FsmTable(0));   // no row for s0
    m.DoEvent(EvC(), Utils::FsmTable(0));   // no row at all
    // The hook's texts are the bare class names, without the namespace.
    EXPECT_EQ((std::vector<std::wstring>{L"EvB", L"EvC"}), unmatched);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(s0, m.GetState());

    // Without a hook nothing happens either.
    Machine quiet(s0, false);
    quiet.Add<EvA>(s0, s1, [](const EvA&) {});
    quiet.DoEvent(EvB(), Utils::FsmTable(0));
    EXPECT_EQ(s0, quiet.GetState());
}

TEST_F(FsmTest, HandlerRunsBeforeStateChangeAndHookOnlyOnChange)
{
    Machine m = Make(s0);
    m.Add<EvA>(s0, s1, Note(m, "a"));
    m.Add<EvA>(s1, s1, Note(m, "again"));
    m.Add<EvB>(s1, Special::_SameState_, Note(m, "same"));
    m.DoEvent(EvA(), Utils::FsmTable(0));
    m.DoEvent(EvA(), Utils::FsmTable(0));
    m.DoEvent(EvB(), Utils::FsmTable(0));
    // "a@s0" proves the order: the handler still sees s0, and the switch to s1 follows. The rows
    // s1 to s1 and _SameState_ run their handlers too but add nothing to the changes.
    EXPECT_EQ((std::vector<std::string>{"a@s0", "again@s1", "same@s1"}), ran);
    EXPECT_EQ((std::vector<std::pair<St, St>>{{s0, s1}}), changes);
}

TEST_F(FsmTest, HandlersChooseStateUnderDynamicAndListEnds)
{
    Machine m = Make(s0);
    // The handler receives the concrete class, or the base when it asks for it.
    m.Add<EvC>(s0, Special::_DynamicState_, [&](const EvC& ev) { m.SetState(static_cast<St>(ev.value)); });
    // A list end obliges the handler to set one of the listed states itself; here it picks s2 from
    // s1 and s2.
    m.Add<EvA>(s3, Machine::State{s1, s2}, [&](const EvBase&) { m.SetState(s2); });
    m.Add<EvC>(s2, Special::_DynamicState_, [](const EvC&) {});

    m.DoEvent(EvC(3), Utils::FsmTable(0));
    EXPECT_EQ(s3, m.GetState());
    m.DoEvent(EvA(), Utils::FsmTable(0));
    EXPECT_EQ(s2, m.GetState());
    m.DoEvent(EvC(), Utils::FsmTable(0));  // a dynamic handler may also keep the state
    EXPECT_EQ(s2, m.GetState());
    EXPECT_EQ((std::vector<std::pair<St, St>>{{s0, s3}, {s3, s2}}), changes);

    // Outside handlers the owner sets any state; the same state calls no hook.
    m.SetState(s0);
    m.SetState(s0);
    // Two changes came from the handlers and one from s2 to s0; the repeated s0 adds none.
    EXPECT_EQ(3u, changes.size());
}

TEST_F(FsmTest, ThrowingHandlerLeavesMachineUsable)
{
    Machine m = Make(s0);
    m.Add<EvA>(s0, s1, [](const EvA&) { throw std::runtime_error("handler failed"); });
    m.Add<EvB>(s0, s2, Note(m, "b"));
    // The exception passes through DoEvent to the caller. As the switch comes after the handler,
    // the machine is still in s0.
    EXPECT_THROW(m.DoEvent(EvA(), Utils::FsmTable(0)), std::runtime_error);
    EXPECT_EQ(s0, m.GetState());
    m.DoEvent(EvB(), Utils::FsmTable(0));  // not taken for a recursive dispatch
    EXPECT_EQ(s2, m.GetState());
}

TEST_F(FsmTest, EventTexts)
{
    EvC ev;
    EXPECT_EQ(L"EvC", ev.ToString());
    EXPECT_EQ("{\"typename\":\"EvC\"}", ev.ToStructString());
    EXPECT_FALSE(ev.Query());
}

TEST_F(FsmTest, StateTextsAndSpecialStates)
{
    EXPECT_EQ("_AnyState_", Special::FsmEnumToString(Special::_AnyState_));
    EXPECT_EQ("_DynamicState_", Special::FsmEnumToString(Special::_DynamicState_));
    EXPECT_EQ("_SameState_", Special::FsmEnumToString(Special::_SameState_));
    EXPECT_TRUE(Special::VerifyFsmEnum(0));
    EXPECT_TRUE(Special::VerifyFsmEnum(2));
    // Valid special states are 0 to 2, so 3 and -1 are the nearest values outside.
    EXPECT_FALSE(Special::VerifyFsmEnum(3));
    EXPECT_FALSE(Special::VerifyFsmEnum(-1));

    EXPECT_EQ("s2", Machine::State(s2).ToString(StName));
    EXPECT_EQ("2", Machine::State(s2).ToString({}));
    // Special states print their own name and bypass the converter.
    EXPECT_EQ("_SameState_", Machine::State(Special::_SameState_).ToString(StName));

    // CanSwitchTo tells whether a handler may set the given state. A list allows its members and
    // _DynamicState_ leaves the choice to the handler, but a single end state refuses even itself,
    // because the machine makes that switch on its own.
    Machine::State list{s1, s2};
    EXPECT_FALSE(list.FsmStateSingle());
    EXPECT_TRUE(list.CanSwitchTo(s2));
    EXPECT_FALSE(list.CanSwitchTo(s3));
    EXPECT_FALSE(Machine::State(s2).CanSwitchTo(s2));
    EXPECT_TRUE(Machine::State(Special::_DynamicState_).CanSwitchTo(s3));
    EXPECT_FALSE(Machine::State(Special::_SameState_).CanSwitchTo(s3));
}

// ---- misuse is fatal

using FsmDeathTest = FsmTest;

// A row's key is its event class and begin state. The begin state prints as s1 here because Make
// passes StName as the converter.
TEST_F(FsmDeathTest, DuplicateTransitionNamesEventAndBeginState)
{
    EXPECT_ESS_FATAL(
        {
            Machine m = Make(s0);
            m.Add<EvA>(s1, s2, [](const EvA&) {});
            m.Add<EvA>(s1, s3, [](const EvA&) {});  // a different end is still a duplicate
        },
        "Dublicate [ev, state] as [class FsmTests::EvA, s1]");
    EXPECT_ESS_FATAL(
        {
            Machine m(s0, false);
            m.Add<EvB>(Special::_AnyState_, s2, [](const EvB&) {});
            m.Add<EvB>(Special::_AnyState_, s1, [](const EvB&) {});
        },
        "Dublicate [ev, state] as [class FsmTests::EvB, _AnyState_]");
    EXPECT_ESS_FATAL(
        {
            Machine m(s0, false);  // no converter: the state's number
            m.Add<EvB>(s3, s2, [](const EvB&) {});
            m.Add<EvB>(s3, s1, [](const EvB&) {});
        },
        "Dublicate [ev, state] as [class FsmTests::EvB, 3]");

    // Overlap is not a duplicate; other event classes and begin states neither.
    Machine m = Make(s0);
    // For EvA in s1 this row and the next both fit, yet their keys differ, so both are accepted
    // and the score settles the choice.
    m.Add<EvA>(Special::_AnyState_, s2, [](const EvA&) {});
    m.Add<EvA>(s1, s2, [](const EvA&) {});
    m.Add<EvA>(s2, s2, [](const EvA&) {});
    m.Add<EvB>(s1, s2, [](const EvB&) {});
}

TEST_F(FsmDeathTest, TableMisuse)
{
    // Even an event that matches no row closes the table, so the later Add fails.
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(s0, s1, [](const EvA&) {});
            m.DoEvent(EvB(), Utils::FsmTable(0));
            m.Add<EvB>(s0, s1, [](const EvB&) {});
        },
        "!m_closed");
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.DoEvent(EvA(), Utils::FsmTable(0));
        },
        "m_tables.Size() > 0");
    // An event of the base class itself is refused: rows are found by concrete class, and the base
    // names none.
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(s0, s1, [](const EvA&) {});
            m.DoEvent(EvBase(), Utils::FsmTable(0));
        },
        "evType != typeid(TEvent).name()");
    // All rows went into one table, so 0 is the only valid index.
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(s0, s1, [](const EvA&) {});
            m.DoEvent(EvA(), Utils::FsmTable(1));
        },
        "index < m_list.size()");
    EXPECT_ESS_ASSERT(Utils::FsmTable(-1).Index(), "m_index >= 0");
}

TEST_F(FsmDeathTest, BadTransitionEnds)
{
    // A begin is either one ordinary state or _AnyState_; the other special states and lists are
    // refused when the row is added.
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(Special::_DynamicState_, s1, [](const EvA&) {});
        },
        "begin.SpecState() == FsmSpecState::_AnyState_");
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(Machine::State{s0, s1}, s1, [](const EvA&) {});
        },
        "begin.FsmStateSingle()");
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(s0, Special::_AnyState_, [](const EvA&) {});
        },
        "end.SpecState() != FsmSpecState::_AnyState_");
    EXPECT_ESS_ASSERT(Machine::State(static_cast<Special::Enum>(3)), "FsmSpecState::VerifyFsmEnum(val)");
    EXPECT_ESS_ASSERT(Special::FsmEnumToString(static_cast<Special::Enum>(7)), "7");
    // The two accessors exclude each other: SpecState needs a special state, FsmState a single
    // ordinary one.
    EXPECT_ESS_ASSERT(Machine::State(s1).SpecState(), "m_isSpec");
    EXPECT_ESS_ASSERT(Machine::State(Special::_SameState_).FsmState(), "FsmStateSingle()");
}

TEST_F(FsmDeathTest, HandlerMisuse)
{
    // A handler may not dispatch another event on its own machine; the inner call is fatal and is
    // not queued.
    EXPECT_ESS_FATAL(
        {
            Machine m(s0, false);
            m.Add<EvA>(s0, s1, [&](const EvA&) { m.DoEvent(EvB(), Utils::FsmTable(0)); });
            m.DoEvent(EvA(), Utils::FsmTable(0));
        },
        ::TestSupport::AssertionBlock("FSM recursive!"));
    // Only _DynamicState_ and list ends let a handler set the state.
    for (bool sameEnd : {false, true})
    {
        // Setting s1 fails although it is the row's own end, since the machine itself performs
        // that switch after the handler.
        EXPECT_ESS_ASSERT(
            {
                Machine m(s0, false);
                if (sameEnd) m.Add<EvA>(s0, Special::_SameState_, [&](const EvA&) { m.SetState(s2); });
                else m.Add<EvA>(s0, s1, [&](const EvA&) { m.SetState(s1); });
                m.DoEvent(EvA(), Utils::FsmTable(0));
            },
            "m_callEndState->CanSwitchTo(newState)");
    }
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(s0, Machine::State{s1, s2}, [&](const EvA&) { m.SetState(s3); });
            m.DoEvent(EvA(), Utils::FsmTable(0));
        },
        "m_callEndState->CanSwitchTo(newState)");
    // The handler leaves the machine in s0, which is not in the list, so the check after the
    // handler fails. Under _DynamicState_ keeping the state is allowed.
    EXPECT_ESS_ASSERT(
        {
            Machine m(s0, false);
            m.Add<EvA>(s0, Machine::State{s1, s2}, [](const EvA&) {});  // chose none
            m.DoEvent(EvA(), Utils::FsmTable(0));
        },
        "e.StateIn( GetState() )");
}
