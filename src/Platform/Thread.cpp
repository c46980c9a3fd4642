/*
 * Runs a body on a POSIX thread and maps eight priority levels onto Linux scheduling policy and
 * nice values. Start creates the thread, whose entry goes through ThreadProc to Entry; that
 * publishes the kernel id, applies the requested priority to itself and then calls run(), either
 * through the installed hook or under its own catch blocks. The hooks are process-wide atomics:
 * the name hook is consulted when a Thread is constructed and the body hook when its body starts,
 * so both must be installed before the first Thread is constructed to cover every thread. Wait
 * joins at most once.
 */
#include "Platform/Thread.h"

#include <cxxabi.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include <exception>

#include "Platform/Abort.h"
#include "Platform/Failure.h"
#include "Platform/TextCodec.h"

namespace Platform
{
    namespace
    {
        int BaseNice()
        {
            // The initialiser runs once, so later nice changes do not move the base. getpriority
            // can legitimately return -1, so errno is cleared first and is what tells an error
            // from that value.
            static const int base = [] {
                errno = 0;
                int n = ::getpriority(PRIO_PROCESS, 0);
                return errno == 0 ? n : 0;
            }();
            return base;
        }

        // Plain pointers: read by every thread start, written once at start-up.
        std::atomic<std::string (*)(const std::string&)> g_nameForNewThread{nullptr};
        std::atomic<void (*)(ThreadId, const std::string&, void (*)(void*), void*)> g_runBody{nullptr};

        std::string NameForNewThread(const std::string& name)
        {
            auto fn = g_nameForNewThread.load(std::memory_order_acquire);
            return fn != nullptr ? fn(name) : name;
        }

        int NiceOffset(ThreadPriority p)
        {
            switch (p)
            {
            // The default covers NormalPriority; ApplyThreadPriority deals with IdlePriority and
            // InheritPriority before it asks for an offset.
            case LowestPriority: return 10;
            case LowPriority: return 5;
            case HighPriority: return -5;
            case HighestPriority: return -10;
            case TimeCriticalPriority: return -15;
            default: return 0;
            }
        }
    }

    namespace detail
    {
        bool ApplyThreadPriority(ThreadId tid, ThreadPriority priority)
        {
            if (priority == InheritPriority || tid == 0) return true;
            const pid_t t = static_cast<pid_t>(tid);
            sched_param param{};
            param.sched_priority = 0;
            if (priority == IdlePriority) return ::sched_setscheduler(t, SCHED_IDLE, &param) == 0;

            // Nice values have no effect under SCHED_IDLE, so a thread leaving the idle level must
            // return to SCHED_OTHER before its nice value is set.
            if (::sched_getscheduler(t) == SCHED_IDLE) ::sched_setscheduler(t, SCHED_OTHER, &param);
            int nice = std::clamp(BaseNice() + NiceOffset(priority), -20, 19);
            if (::setpriority(PRIO_PROCESS, static_cast<id_t>(t), nice) == 0) return true;
            // Not allowed so far up: go as far as RLIMIT_NICE permits (its limit is 20 - nice).
            rlimit lim{};
            if (::getrlimit(RLIMIT_NICE, &lim) != 0) return false;
            // The cap of 40 keeps the cast in range and the floor at -20 or above. With base 0 and
            // a limit of 25, HighestPriority asks for -10, the floor is 20 - 25 = -5, and a thread
            // now at 0 ends at -5.
            int floorNice = lim.rlim_cur == RLIM_INFINITY ? -20 : 20 - static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 40));
            // A floor at or below the requested value means the limit was not what stopped the
            // request, so a second try would gain nothing.
            if (floorNice <= nice) return false;
            errno = 0;
            int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(t));
            // A thread already at or beyond the floor keeps its value; setting the floor would
            // lower its priority although a raise was asked for.
            if (errno != 0 || current <= floorNice) return false;
            return ::setpriority(PRIO_PROCESS, static_cast<id_t>(t), floorNice) == 0;
        }
    }

    void SetThreadHooks(const ThreadHooks& hooks)
    {
        g_nameForNewThread.store(hooks.nameForNewThread, std::memory_order_release);
        g_runBody.store(hooks.runBody, std::memory_order_release);
    }

    Thread::Thread(const std::string& name, std::size_t stackSize)
        : m_name(NameForNewThread(name)), m_stackSize(stackSize)
    {
    }

    Thread::~Thread()
    {
        // The derived part is already destroyed here, so a body that uses it must have been joined
        // by the derived destructor; this call then finds m_joined set and returns.
        Wait();
    }

    void Thread::Start(ThreadPriority priority)
    {
        PLATFORM_ASSERT(!m_started);
        // Fixes the base on the starting thread, before the new thread exists and can change its
        // own nice value.
        BaseNice();
        m_startPriority.store(priority, std::memory_order_relaxed);

        pthread_attr_t attr;
        PLATFORM_ASSERT(::pthread_attr_init(&attr) == 0);
        if (m_stackSize != 0)
        {
            // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so smaller requests
            // are raised to it.
            std::size_t size = std::max<std::size_t>(m_stackSize, PTHREAD_STACK_MIN);
            PLATFORM_ASSERT(::pthread_attr_setstacksize(&attr, size) == 0);
        }
        // The pointer is converted to IThreadBody* first because ThreadProc casts the void* back
        // to exactly that type; the two casts must stay in step.
        int rc = ::pthread_create(&m_handle, &attr, &Thread::ThreadProc, static_cast<detail::IThreadBody*>(this));
        ::pthread_attr_destroy(&attr);
        PLATFORM_ASSERT(rc == 0);
        m_started = true;
    }

    void Thread::SetPriority(ThreadPriority priority)
    {
        ThreadId id = m_id.load(std::memory_order_acquire);
        if (id == 0)
        {
            // Not running yet: the body applies it when it starts.
            m_startPriority.store(priority, std::memory_order_relaxed);
            return;
        }
        detail::ApplyThreadPriority(id, priority);
    }

    ThreadId Thread::getID() const
    {
        PLATFORM_ASSERT(m_id != 0);
        return m_id.load(std::memory_order_acquire);
    }

    ThreadId Thread::GetCurrentThreadID()
    {
        return CurrentThreadId();
    }

    void Thread::Wait()
    {
        // The mutex makes concurrent callers queue: the first joins, the others then see m_joined
        // and return. Joining the same pthread twice would be undefined.
        std::lock_guard lock(m_joinMutex);
        if (!m_started || m_joined) return;
        // Joining itself would never end.
        PLATFORM_ASSERT(m_id.load(std::memory_order_acquire) != CurrentThreadId());
        PLATFORM_ASSERT(::pthread_join(m_handle, nullptr) == 0);
        m_joined = true;
    }

    void* Thread::ThreadProc(void* self)
    {
        static_cast<detail::IThreadBody*>(self)->Entry();
        return nullptr;
    }

    void Thread::Entry()
    {
        const ThreadId id = CurrentThreadId();
        // The id is published before the priority is applied and before the body runs, so code in
        // run() can already use getID and SetPriority.
        m_id.store(id, std::memory_order_release);
        detail::ApplyThreadPriority(id, static_cast<ThreadPriority>(m_startPriority.load(std::memory_order_relaxed)));

        if (auto runBody = g_runBody.load(std::memory_order_acquire))
        {
            // With a hook installed the catch blocks below are not reached for the body, so
            // handling its exceptions is the hook's duty.
            runBody(id, m_name, &Thread::RunBody, this);
            return;
        }
        try
        {
            run();
        }
        catch (abi::__forced_unwind&)
        {
            // Thread cancellation unwinds through here and must go on.
            throw;
        }
        catch (const std::exception& e)
        {
            Abort(L"Halt on unexpected exception at location Platform::Thread\n" + LocaleStringToUnicode(e.what()),
                  L"Platform::Thread", nullptr);
        }
        catch (...)
        {
            Abort(L"Halt on unexpected exception at location Platform::Thread", L"Platform::Thread", nullptr);
        }
    }

    void Thread::RunBody(void* self)
    {
        // The context is the Thread* that Entry handed to the hook, not the IThreadBody* that
        // ThreadProc receives.
        static_cast<Thread*>(self)->run();
    }
}
