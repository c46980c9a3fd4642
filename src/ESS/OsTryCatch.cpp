#include "ESS/OsTryCatch.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"

namespace Platform
{
    namespace
    {
        constexpr int c_maxFrames = 64;

        std::atomic<void (*)(Utils::ExceptionInfo&)> g_thrownObject{nullptr};
        std::atomic<std::uint32_t (*)(int, int)> g_faultCode{nullptr};
        std::atomic<const char* (*)(std::uint32_t)> g_codeName{nullptr};

        // Our own exceptions by their full text, the standard ones by what().
        void DescribeThrownObject(Utils::ExceptionInfo& info)
        {
            if (auto describe = g_thrownObject.load(std::memory_order_acquire))
            {
                describe(info);
                return;
            }
            try
            {
                throw;
            }
            catch (const std::exception& e)
            {
                const Utils::ExceptionInfo thrown(e);
                info.typeName = thrown.typeName;
                info.info = thrown.info;
            }
            catch (...)
            {
                if (const std::type_info* t = abi::__cxa_current_exception_type()) info.typeName = RawTypeName(*t);
            }
        }

        // ---- throw points

        // Guarded work running on this thread (any catch type): only then are throw points noted.
        thread_local int t_guardDepth = 0;

        // The frames of the last object thrown on this thread while guarded work ran.
        struct ThrowPoint
        {
            const std::type_info* type = nullptr;
            void* frames[c_maxFrames];
            int count = 0;
        };
        thread_local ThrowPoint t_throwPoint;

        class GuardDepth
        {
        public:
            GuardDepth() { ++t_guardDepth; }
            ~GuardDepth() { --t_guardDepth; }
            GuardDepth(const GuardDepth&) = delete;
            GuardDepth& operator=(const GuardDepth&) = delete;
        };

        // Loads the unwinder once, so that no later backtrace() has to (a signal handler must not).
        void WarmUpBacktrace()
        {
            static const bool done = [] {
                void* f[2];
                ::backtrace(f, 2);
                return true;
            }();
            (void)done;
        }

        std::string FrameText(void* addr)
        {
            Dl_info info{};
            char buf[32];
            std::snprintf(buf, sizeof buf, "0x%016" PRIxPTR "\t", reinterpret_cast<std::uintptr_t>(addr));
            std::string line = buf;
            if (::dladdr(addr, &info) != 0 && info.dli_sname != nullptr)
            {
                int status = 0;
                char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                line += (status == 0 && d != nullptr) ? d : info.dli_sname;
                std::free(d);
            }
            else
            {
                line += "??";
            }
            if (info.dli_fname != nullptr)
            {
                line += " [";
                line += info.dli_fname;
                line += "]";
            }
            return line;
        }

        std::string FramesText(void* const* frames, int count)
        {
            std::string text;
            for (int i = 0; i < count; ++i)
            {
                text += FrameText(frames[i]);
                text += "\n";
            }
            return text;
        }

        // The record of the exception being handled (called inside a catch block).
        std::unique_ptr<Utils::ExceptionInfo> DescribeCurrentException()
        {
            auto info = std::make_unique<Utils::ExceptionInfo>();
            DescribeThrownObject(*info);
            // The trace of the throw point, when the last throw noted on this thread is of the
            // type being handled (a rethrow keeps the noted point of the original throw).
            const std::type_info* current = abi::__cxa_current_exception_type();
            ThrowPoint& tp = t_throwPoint;
            if (current != nullptr && tp.type != nullptr && *tp.type == *current && tp.count > 0)
            {
                // The trace starts at the thrower: leave out the runtime's throw entry and
                // whatever stands in front of it (a sanitizer's interceptor, for example).
                int first = 0;
                for (int i = 0; i < tp.count && i < 4; ++i)
                {
                    Dl_info dl{};
                    if (::dladdr(tp.frames[i], &dl) != 0 && dl.dli_sname != nullptr &&
                        std::strcmp(dl.dli_sname, "__cxa_throw") == 0)
                        first = i + 1;
                }
                info->stackTrace = FramesText(tp.frames + first, tp.count - first);
            }
            tp.type = nullptr;
            tp.count = 0;
            return info;
        }

        std::unique_ptr<Utils::ExceptionInfo> RunRegular(Utils::IExecutor& work)
        {
            GuardDepth depth;
            try
            {
                work.run();
                return nullptr;
            }
            catch (abi::__forced_unwind&)
            {
                // Thread cancellation unwinds through here and must go on.
                throw;
            }
            catch (...)
            {
                return DescribeCurrentException();
            }
        }

        // ---- hardware faults

        constexpr int c_faultSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGBUS};
        constexpr int c_signalCount = sizeof c_faultSignals / sizeof c_faultSignals[0];

        struct FaultFrame
        {
            sigjmp_buf env;
            FaultFrame* prev = nullptr;
            int sig = 0;
            int code = 0;
            void* addr = nullptr;
            std::uintptr_t pc = 0;
            long err = -1;
            void* frames[c_maxFrames];
            int count = 0;
        };

        // The innermost enOsTCTAllWindows guard of this thread.
        thread_local FaultFrame* t_faultFrame = nullptr;

        std::mutex g_handlerMutex;
        int g_handlerUsers = 0;
        struct sigaction g_previous[c_signalCount];

        int SignalIndex(int sig)
        {
            for (int i = 0; i < c_signalCount; ++i)
                if (c_faultSignals[i] == sig) return i;
            return -1;
        }

        // A signal that is not ours goes to the handler that was there before.
        void ForwardSignal(int sig, siginfo_t* si, void* uc)
        {
            int i = SignalIndex(sig);
            const struct sigaction* prev = i >= 0 ? &g_previous[i] : nullptr;
            if (prev != nullptr && (prev->sa_flags & SA_SIGINFO) != 0 && prev->sa_sigaction != nullptr)
            {
                prev->sa_sigaction(sig, si, uc);
                return;
            }
            if (prev != nullptr && prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN)
            {
                prev->sa_handler(sig);
                return;
            }
            // Default action: a fault repeats when the handler returns; a sent signal is raised again.
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(sig, &dfl, nullptr);
            if (si == nullptr || si->si_code <= 0) ::raise(sig);
        }

        void FaultHandler(int sig, siginfo_t* si, void* ucv)
        {
            FaultFrame* f = t_faultFrame;
            // Only faults raised by the processor on a thread inside such a guard are ours;
            // signals sent with kill, tgkill or raise (si_code <= 0) are not.
            if (f == nullptr || si == nullptr || si->si_code <= 0)
            {
                ForwardSignal(sig, si, ucv);
                return;
            }
            f->sig = sig;
            f->code = si->si_code;
            f->addr = si->si_addr;
            auto* uc = static_cast<ucontext_t*>(ucv);
#if defined(__x86_64__)
            f->pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
            f->err = static_cast<long>(uc->uc_mcontext.gregs[REG_ERR]);
#elif defined(__aarch64__)
            f->pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
            (void)uc;
#endif
            f->count = ::backtrace(f->frames, c_maxFrames);
            siglongjmp(f->env, 1);
        }

        // Installs the fault handler while at least one guard of this kind runs in the process.
        class HandlerScope
        {
        public:
            HandlerScope()
            {
                WarmUpBacktrace();
                std::lock_guard lock(g_handlerMutex);
                if (g_handlerUsers++ != 0) return;
                struct sigaction sa{};
                sa.sa_sigaction = &FaultHandler;
                sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
                sigemptyset(&sa.sa_mask);
                for (int i = 0; i < c_signalCount; ++i) ::sigaction(c_faultSignals[i], &sa, &g_previous[i]);
            }
            ~HandlerScope()
            {
                std::lock_guard lock(g_handlerMutex);
                if (--g_handlerUsers != 0) return;
                for (int i = 0; i < c_signalCount; ++i) ::sigaction(c_faultSignals[i], &g_previous[i], nullptr);
            }
            HandlerScope(const HandlerScope&) = delete;
            HandlerScope& operator=(const HandlerScope&) = delete;
        };

        // An alternate signal stack for the thread while the guard runs, so that a stack
        // overflow in the work still reaches the handler; an existing one is kept.
        class AltStackScope
        {
        public:
            AltStackScope()
            {
                stack_t current{};
                if (::sigaltstack(nullptr, &current) != 0) return;
                if ((current.ss_flags & SS_DISABLE) == 0) return;   // one is there (or we run on it)
                if (t_altStack.empty()) t_altStack.resize(c_altStackSize);
                stack_t ss{};
                ss.ss_sp = t_altStack.data();
                ss.ss_size = t_altStack.size();
                ss.ss_flags = 0;
                m_installed = ::sigaltstack(&ss, nullptr) == 0;
            }
            ~AltStackScope()
            {
                if (!m_installed) return;
                stack_t ss{};
                ss.ss_flags = SS_DISABLE;
                ::sigaltstack(&ss, nullptr);
            }
            AltStackScope(const AltStackScope&) = delete;
            AltStackScope& operator=(const AltStackScope&) = delete;

        private:
            static constexpr std::size_t c_altStackSize = 64 * 1024;
            static thread_local std::vector<char> t_altStack;
            bool m_installed = false;
        };
        thread_local std::vector<char> AltStackScope::t_altStack;

        struct FaultCode
        {
            std::uint32_t code;
            const char* name;
        };

        // The exception code and name from the one code table of the system.
        FaultCode CodeOf(const FaultFrame& f)
        {
            auto faultCode = g_faultCode.load(std::memory_order_acquire);
            auto codeName = g_codeName.load(std::memory_order_acquire);
            const std::uint32_t code = faultCode != nullptr ? faultCode(f.sig, f.code) : 0;
            return {code, code != 0 && codeName != nullptr ? codeName(code) : nullptr};
        }

        std::wstring Widen(const std::string& s)
        {
            return std::wstring(s.begin(), s.end());
        }

        // The record of a fault, in the form: "Windows Exception NAME (0xcode) at
        // 0xADDRESS" with the access details of an access violation, then the signal's name.
        std::unique_ptr<Utils::ExceptionInfo> DescribeFault(const FaultFrame& f)
        {
            auto info = std::make_unique<Utils::ExceptionInfo>();
            FaultCode fc = CodeOf(f);
            char buf[160];
            std::snprintf(buf, sizeof buf, "Windows Exception %s (0x%08" PRIx32 ") at 0x%016" PRIXPTR,
                          fc.name != nullptr ? fc.name : "", fc.code, f.pc);
            std::string d = buf;
            if (f.sig == SIGSEGV)
            {
                const char* op = "undefined";
#if defined(__x86_64__)
                // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
                if (f.code == SEGV_MAPERR || f.code == SEGV_ACCERR)
                    op = (f.err & 16) != 0 ? "DEP" : (f.err & 2) != 0 ? "write" : "read";
#endif
                std::snprintf(buf, sizeof buf, "; %s 0x%016" PRIxPTR, op, reinterpret_cast<std::uintptr_t>(f.addr));
                d += buf;
            }
            const char* sigName = sigabbrev_np(f.sig);
            d += " [SIG";
            d += sigName != nullptr ? sigName : std::to_string(f.sig).c_str();
            d += "]";
            info->description = Widen(d);

            // The trace from the faulting instruction outwards: the handler's own frames and the
            // signal trampoline are left out.
            int first = 0;
            for (int i = 0; i < f.count; ++i)
            {
                if (reinterpret_cast<std::uintptr_t>(f.frames[i]) == f.pc)
                {
                    first = i;
                    break;
                }
                if (i == f.count - 1) first = f.count > 2 ? 2 : 0;
            }
            info->stackTrace = FramesText(f.frames + first, f.count - first);
            return info;
        }

        // Kept apart and not inlined: nothing with a destructor may live in the frame that
        // calls sigsetjmp, since a fault jumps back into it past every destructor.
        [[gnu::noinline]] bool RunInFaultFrame(Utils::IExecutor& work, FaultFrame& frame,
                                               std::unique_ptr<Utils::ExceptionInfo>& result)
        {
            if (sigsetjmp(frame.env, 1) != 0) return false;
            t_faultFrame = &frame;
            result = RunRegular(work);
            t_faultFrame = frame.prev;
            return true;
        }

        std::unique_ptr<Utils::ExceptionInfo> RunAllWindows(Utils::IExecutor& work)
        {
            HandlerScope handler;
            AltStackScope altStack;
            FaultFrame frame;
            frame.prev = t_faultFrame;
            const int depth = t_guardDepth;
            std::unique_ptr<Utils::ExceptionInfo> result;
            if (RunInFaultFrame(work, frame, result)) return result;
            // Back from the fault handler: the frames in between are gone.
            t_faultFrame = frame.prev;
            t_guardDepth = depth;
            return DescribeFault(frame);
        }
    }

    void SetOsTryCatchDescribers(const OsTryCatchDescribers& describers)
    {
        g_thrownObject.store(describers.thrownObject, std::memory_order_release);
        g_faultCode.store(describers.faultCode, std::memory_order_release);
        g_codeName.store(describers.codeName, std::memory_order_release);
    }

    namespace detail
    {
        void NoteCxxThrow(const void* type) noexcept
        {
            if (t_guardDepth == 0) return;
            ThrowPoint& tp = t_throwPoint;
            void* frames[c_maxFrames + 2];
            int n = ::backtrace(frames, c_maxFrames + 2);
            // Frame 0 is this function; the throw entry is left out when the trace is shown.
            const int skip = n > 1 ? 1 : 0;
            tp.count = n - skip;
            std::memcpy(tp.frames, frames + skip, sizeof(void*) * static_cast<std::size_t>(tp.count));
            tp.type = static_cast<const std::type_info*>(type);
        }
    }

    std::unique_ptr<Utils::ExceptionInfo> OsTryCatch(Utils::IExecutor& work, OsTryCatchType catchType)
    {
        if (catchType == enOsTCTDefault) catchType = enOsTCTRegular;
        ESS_ASSERT(( ( catchType == enOsTCTRegular ) || ( catchType == enOsTCTAllWindows ) ) && "Incorrect catch type");
        if (catchType == enOsTCTAllWindows) return RunAllWindows(work);
        return RunRegular(work);
    }

    bool OsTryCatch(Utils::IExecutor& work, OsTryCatchType catchType, Utils::ExceptionInfo& info)
    {
        std::unique_ptr<Utils::ExceptionInfo> result = OsTryCatch(work, catchType);
        if (!result) return true;
        info = std::move(*result);
        return false;
    }
}
