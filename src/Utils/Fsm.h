#pragma once

// Table-driven state machines: the behaviour is a table of transitions, each binding an event
// class and a begin state to an end state and a handler. Every misuse of a table is fatal at
// once, so a wrong table fails loudly on its first run instead of misbehaving later.

#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/FuncRAII.h"
#include "Utils/IBasicInterface.h"
#include "Utils/ManagedList.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    // The root of every event class.
    class FsmBaseEvent
    {
    public:
        // The event's class name without its namespaces and enclosing classes.
        virtual std::wstring ToString() const
        {
            return Utils::AsciiToUnicode(ShortTypeName());
        }

        virtual std::string ToStructString() const
        {
            return fmt::format("{{\"typename\":\"{}\"}}", ShortTypeName());
        }

        // No event of this program answers true; the slot is kept for the interface's layout.
        virtual bool Query() const { return false; }

        virtual ~FsmBaseEvent() = default;

    protected:
        std::string ShortTypeName() const
        {
            const std::string name = Platform::RawTypeName(typeid(*this));
            const std::string::size_type pos = name.rfind("::");
            if (pos != std::string::npos) return name.substr(pos + 2);
            // A class at global scope: drop the leading keyword.
            const std::string::size_type blank = name.rfind(' ');
            return blank == std::string::npos ? name : name.substr(blank + 1);
        }
    };

    // States a transition may name instead of a real state.
    struct FsmSpecState
    {
        enum Enum : int
        {
            _AnyState_ = 0,     // begin only: every current state
            _DynamicState_ = 1, // end only: the handler chooses (or keeps) the state
            _SameState_ = 2,    // end only: the state must not change
        };

        static bool VerifyFsmEnum(int val) { return val >= _AnyState_ && val <= _SameState_; }

        static std::string FsmEnumToString(Enum val)
        {
            switch (val)
            {
            case _AnyState_: return "_AnyState_";
            case _DynamicState_: return "_DynamicState_";
            case _SameState_: return "_SameState_";
            }
            ESS_HALT(std::to_string(static_cast<int>(val)));
        }
    };

    // Which table of a machine an event goes through.
    struct FsmTable
    {
        explicit FsmTable(int index = 0) : m_index(index) {}

        int Index() const
        {
            ESS_ASSERT(m_index >= 0);
            return m_index;
        }

        int m_index;
    };

    template <class TEvent, class TState>
    class Fsm
    {
    public:
        using StateChangeHook = std::function<void(TState prev, TState next)>;
        using NoTransitionHook = std::function<void(const TEvent&)>;
        using StateToString = std::function<std::string(TState)>;

        // The begin or the end of a transition: one special state, or real states.
        class State
        {
        public:
            State(FsmSpecState::Enum val) : m_isSpec(true), m_spec(val)
            {
                ESS_ASSERT(FsmSpecState::VerifyFsmEnum(val));
            }

            State(TState s) : m_isSpec(false), m_fsmStates{s} {}

            // An end that lets the handler pick one of several states.
            State(std::initializer_list<TState> states) : m_isSpec(false), m_fsmStates(states) {}

            bool IsSpec() const { return m_isSpec; }

            FsmSpecState::Enum SpecState() const
            {
                ESS_ASSERT(m_isSpec);
                return m_spec;
            }

            bool FsmStateSingle() const { return !m_isSpec && m_fsmStates.size() == 1; }

            TState FsmState() const
            {
                ESS_ASSERT(FsmStateSingle());
                return m_fsmStates.front();
            }

            const std::vector<TState>& FsmStates() const { return m_fsmStates; }

            bool StateIn(TState s) const
            {
                ESS_ASSERT(m_fsmStates.size() > 0);
                for (const TState& x : m_fsmStates)
                {
                    if (x == s) return true;
                }
                return false;
            }

            // Whether a handler running under this end may move the machine to s.
            bool CanSwitchTo(TState s) const
            {
                if (m_isSpec) return m_spec == FsmSpecState::_DynamicState_;
                // A single-state end is set by the machine itself, never by the handler.
                return m_fsmStates.size() > 1 && StateIn(s);
            }

            // Same special state, or the same real states in the same order.
            bool SameAs(const State& other) const
            {
                if (m_isSpec != other.m_isSpec) return false;
                if (m_isSpec) return m_spec == other.m_spec;
                if (m_fsmStates.size() != other.m_fsmStates.size()) return false;
                for (std::size_t i = 0; i < m_fsmStates.size(); ++i)
                {
                    if (!(m_fsmStates[i] == other.m_fsmStates[i])) return false;
                }
                return true;
            }

            std::string ToString(const StateToString& conv) const
            {
                if (m_isSpec) return FsmSpecState::FsmEnumToString(m_spec);
                if (FsmStateSingle())
                {
                    if (conv) return conv(FsmState());
                    return StateNumber(FsmState());
                }
                std::string text;
                for (const TState& s : m_fsmStates)
                {
                    if (!text.empty()) text += ", ";
                    text += conv ? conv(s) : StateNumber(s);
                }
                return "{" + text + "}";
            }

        private:
            static std::string StateNumber(TState s)
            {
                return std::to_string(static_cast<long long>(s));
            }

            bool m_isSpec;
            FsmSpecState::Enum m_spec = FsmSpecState::_AnyState_;
            std::vector<TState> m_fsmStates;
        };

        // One transition as the machine sees it.
        class IDir : public IBasicInterface
        {
        public:
            virtual const State& Begin() const = 0;
            virtual const State& End() const = 0;
            // The run-time type name of the transition's event class.
            virtual const char* EventTypeName() const = 0;
            virtual bool AnyEvent() const = 0;
            virtual void Run(const TEvent& ev) = 0;
        };

        // The transition for event class Ev. The handler takes const Ev& or const TEvent&.
        template <class Ev, class THandler>
        class Dir : public IDir
        {
        public:
            Dir(const State& begin, const State& end, THandler handler)
                : m_begin(begin), m_end(end), m_handler(std::move(handler))
            {
                if (begin.IsSpec()) ESS_ASSERT(begin.SpecState() == FsmSpecState::_AnyState_);
                else ESS_ASSERT(begin.FsmStateSingle());
                if (end.IsSpec()) ESS_ASSERT(end.SpecState() != FsmSpecState::_AnyState_);
            }

            const State& Begin() const override { return m_begin; }
            const State& End() const override { return m_end; }
            const char* EventTypeName() const override { return typeid(Ev).name(); }
            bool AnyEvent() const override { return false; }

            // Only chosen for an event whose dynamic type is exactly Ev.
            void Run(const TEvent& ev) override { m_handler(static_cast<const Ev&>(ev)); }

        private:
            State m_begin;
            State m_end;
            THandler m_handler;
        };

        enum CmpResult
        {
            cmpNone = 0,
            cmpAnyEventAnyState = 1,
            cmpAnyEventExactState = 2,
            cmpExactEventAnyState = 3,
            cmpExact = 4,
        };

        Fsm(TState initial, bool firstMatch, StateChangeHook stateChange = {},
            NoTransitionHook noTransition = {}, StateToString stateToString = {})
            : m_state(initial),
              m_firstMatch(firstMatch),
              m_stateChangeHook(std::move(stateChange)),
              m_noTransitionHook(std::move(noTransition)),
              m_stateToString(std::move(stateToString))
        {
        }

        Fsm(const Fsm&) = delete;
        Fsm& operator=(const Fsm&) = delete;

        // begin: a TState or _AnyState_; end: a TState, _DynamicState_, _SameState_ or a
        // list of states the handler chooses from.
        template <class Ev, class TBegin, class TEnd, class THandler>
        void Add(const TBegin& begin, const TEnd& end, THandler handler)
        {
            static_assert(std::is_base_of_v<TEvent, Ev>, "events derive from the machine's event base");
            ESS_ASSERT(!m_closed);
            if (m_tables.IsEmpty()) m_tables.Add(new ManagedList<IDir>(true, false));
            ManagedList<IDir>& t = *m_tables.Back();

            auto* dir = new Dir<Ev, THandler>(State(begin), State(end), std::move(handler));
            t.Add(dir);

            for (unsigned int i = 0; i + 1 < t.Size(); ++i)
            {
                const IDir& prev = *t[i];
                if (std::strcmp(prev.EventTypeName(), dir->EventTypeName()) == 0 &&
                    prev.Begin().SameAs(dir->Begin()))
                {
                    ESS_HALT("Dublicate [ev, state] as [" + Platform::RawTypeName(typeid(Ev)) + ", " +
                             dir->Begin().ToString(m_stateToString) + "]");
                }
            }
        }

        static CmpResult Compare(TState state, std::string_view evType, const IDir& d)
        {
            bool exactState = false;
            if (d.Begin().IsSpec())
            {
                ESS_ASSERT(d.Begin().SpecState() == FsmSpecState::_AnyState_);
            }
            else
            {
                if (!(state == d.Begin().FsmState())) return cmpNone;
                exactState = true;
            }

            if (d.AnyEvent()) return exactState ? cmpAnyEventExactState : cmpAnyEventAnyState;
            if (evType == d.EventTypeName()) return exactState ? cmpExact : cmpExactEventAnyState;
            return cmpNone;
        }

        void DoEvent(const TEvent& ev, FsmTable table)
        {
            if (m_callEndState) ESS_HALT("FSM recursive!");
            if (!m_closed)
            {
                ESS_ASSERT(m_tables.Size() > 0);
                m_closed = true;
            }

            const std::string_view evType = typeid(ev).name();
            ESS_ASSERT(evType != typeid(TEvent).name());

            const ManagedList<IDir>& t = *m_tables[static_cast<unsigned int>(table.Index())];
            ESS_ASSERT(!t.IsEmpty());

            IDir* d = Choose(t, evType);
            if (d == nullptr)
            {
                if (m_noTransitionHook) m_noTransitionHook(ev);
                return;
            }

            const TState prevState = m_state;
            {
                m_callEndState = d->End();
                FuncRAII clear([this] { m_callEndState.reset(); });
                d->Run(ev);
            }

            const State& e = d->End();
            if (e.IsSpec())
            {
                if (e.SpecState() == FsmSpecState::_SameState_) ESS_ASSERT(GetState() == prevState);
                // _DynamicState_: whatever the handler did stands.
            }
            else if (e.FsmStateSingle())
            {
                ESS_ASSERT(GetState() == prevState);
                SetState(e.FsmState());
            }
            else
            {
                ESS_ASSERT(e.StateIn( GetState() ));
            }
        }

        TState GetState() const { return m_state; }

        void SetState(TState newState)
        {
            if (m_callEndState) ESS_ASSERT(m_callEndState->CanSwitchTo(newState));
            if (newState == m_state) return;
            const TState prev = m_state;
            m_state = newState;
            if (m_stateChangeHook) m_stateChangeHook(prev, newState);
        }

    private:
        IDir* Choose(const ManagedList<IDir>& t, std::string_view evType) const
        {
            IDir* best = nullptr;
            CmpResult bestScore = cmpNone;
            for (unsigned int i = 0; i < t.Size(); ++i)
            {
                IDir* d = t[i];
                const CmpResult score = Compare(m_state, evType, *d);
                if (score == cmpNone) continue;
                if (m_firstMatch) return d;
                // The first of the highest score wins; an exact match cannot be beaten.
                if (score > bestScore)
                {
                    best = d;
                    bestScore = score;
                    if (score == cmpExact) break;
                }
            }
            return best;
        }

        TState m_state;
        const bool m_firstMatch;
        bool m_closed = false;
        StateChangeHook m_stateChangeHook;
        NoTransitionHook m_noTransitionHook;
        ManagedList<ManagedList<IDir>> m_tables{true, false};
        std::optional<State> m_callEndState;
        StateToString m_stateToString;
    };
}
