/*
 * Makes the process fail on purpose, in a chosen way and on a chosen thread, to exercise the crash
 * handling. Crash picks the thread: the calling one, a fresh one, or one registered earlier
 * through Add or AddMsgThread. DoCrash then carries out the failure there, and it leaves only by
 * an exception or the end of the process. Registered threads belong to one Crasher object, so a
 * name must be added to the same object that is later asked to crash it.
 */
#include "CrashReporterTestUtils/Crasher.h"

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <QObject>
#include <QThread>

#include "CrashReporter/CrHook.h"
#include "CvLogV2/CvLogNodeV2.h"
#include "ESS/Assert.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgTimerEx.h"
#include "iCore/ThreadRunner.h"
#include "ESS/OsTryCatch.h"
#include "Utils/QtSignalToFunc.h"
#include "Utils/StringUtils.h"
#include "Utils/ThreadRunFn.h"

namespace CrashReporterTestUtils
{
    namespace
    {
        // Kept out of line and volatile, so that the compiler cannot prove the write away;
        // not instrumented, so that it is a real fault and not a sanitizer's report.
        [[gnu::noinline]] __attribute__((no_sanitize("undefined", "address"))) void WriteToNull()
        {
            volatile int* volatile p = nullptr;
            *p = 1;
        }

        [[gnu::noinline]] void StackOverflow()
        {
            std::function<void(int)> f;
            // The lambda captures f by reference so that it can call itself. Each level holds at
            // least the 512-byte frame, so an 8 MiB stack is used up in fewer than 16,384 calls.
            f = [&f](int depth) {
                volatile char frame[512];
                frame[0] = static_cast<char>(depth);
                f(depth + 1);
                // Work left after the recursive call keeps it from becoming a tail call, which
                // would reuse one frame and loop without using up the stack.
                frame[1] = frame[0];
            };
            f(0);
        }

        [[gnu::noinline]] void OutOfMemory()
        {
            // Every block is touched, so that the memory is really taken. The blocks are
            // given back while std::bad_alloc unwinds, so that the crash report that follows
            // has memory to work with.
            std::vector<std::unique_ptr<char[]>> blocks;
            for (;;)
            {
                // The nothrow form returns null on failure, and the throw below turns that into
                // the exception. Each round takes 1 MiB (0x100000 bytes).
                char* p = new (std::nothrow) char[0x100000];
                if (p == nullptr) throw std::bad_alloc();
                blocks.emplace_back(p);
                std::memset(p, 1, 0x100000);
            }
        }

        void InsideQt()
        {
            auto* object = new QObject();
            // The bridge is wiped on purpose and never destroyed.
            auto* bridge = new Utils::QtSignalToFunc(*object, "objectNameChanged", [] {});
            std::memset(static_cast<void*>(bridge), 0, sizeof(Utils::QtSignalToFunc));
            // Qt emits objectNameChanged only when the name really changes, so the new name must
            // differ from the empty one a fresh QObject has. The wipe has to come before this
            // call.
            object->setObjectName("123");
        }

        void LogAlive()
        {
            // Raw storage lets the destructor be run by hand, with no second destructor call at
            // the end of the scope.
            alignas(CvLogV2::Log) unsigned char storage[sizeof(CvLogV2::Log)];
            auto* log = new (storage) CvLogV2::Log(CvLogV2::GetRootLog(), "LogAliveAssetion");
            log->~Log();
            log->Add(CvLogV2::LegacyTags::Instance().Info, "Crash...");
            // Reached if Add returns, so that this crash type still ends in a fault.
            WriteToNull();
        }

        class RawThread : public QThread
        {
        public:
            explicit RawThread(const CrashType& type) : m_type(type) {}

        protected:
            // Nothing is caught here, so a thrown crash type leaves run() as an unhandled
            // exception.
            void run() override { Crasher::DoCrash(m_type); }

        private:
            CrashType m_type;
        };
    }

    const std::wstring& Crasher::Message()
    {
        // The text mixes Cyrillic and Latin letters, so it comes out right only if the conversions
        // between wide text and UTF-8 keep non-ASCII characters.
        static const std::wstring message = L"Русский Winter is coming...";
        return message;
    }

    struct Crasher::iCoreThread
    {
        std::unique_ptr<iCore::ThreadRunnerFunc> runner;
        iCore::MsgThread* thread = nullptr;
    };

    // Defaulted here, where iCoreThread is a complete type, so that the generated code can delete
    // what m_thread holds.
    Crasher::Crasher() = default;
    Crasher::~Crasher() = default;

    void Crasher::AddMsgThread()
    {
        ESS_ASSERT(m_thread == 0);
        m_thread = std::make_unique<iCoreThread>();
        iCoreThread& t = *m_thread;
        const iCore::ThreadRunnerFuncProfile profile{0, "iCoreCrasherThread", Platform::LowPriority, 0, 0, false};
        // The callback stores the thread's address in the heap-allocated t. The assertion below
        // needs the callback to have run by the time the runner is constructed.
        t.runner = std::make_unique<iCore::ThreadRunnerFunc>(profile, [&t](iCore::MsgThread& thread) { t.thread = &thread; });
        ESS_ASSERT(t.thread != 0);
        Add("iCore", t.thread->CreateContext());
    }

    void StartDelayedCrash(iCore::MsgTimerEx& timer, const std::string& threadName, const CrashType& type, int delayMs)
    {
        // The name and type are captured by value because the callback runs after this function
        // has returned. Its new Crasher has no registered threads, so only "", "+u", "+p" and "+r"
        // work here; "iCore" would fail the lookup assertion in Crash.
        timer.Start(
            [threadName, type] {
                Crasher crasher;
                crasher.Crash(threadName, type);
            },
            delayMs, false);
    }

    void Crasher::Add(const std::string& name, const Utils::ThreadContext& context)
    {
        ESS_ASSERT(m_threads.find(name) == m_threads.end());
        m_threads.emplace(name, std::make_shared<Utils::ThreadContext>(context));
    }

    void Crasher::Crash(const std::string& threadName, const CrashType& type)
    {
        // DoCrash never returns normally, so an empty name does not go on to the lookup below.
        if (threadName.empty()) DoCrash(type);
        if (threadName == "+u" || threadName == "+p")
        {
            const bool guarded = threadName == "+p";
            auto runner = Utils::ThreadRunFn(
                [type, guarded] {
                    // Without the guard the failure leaves the thread function directly. With it,
                    // OsTryCatch hands back what it caught and HaltOnUnexpected reports that.
                    if (!guarded) DoCrash(type);
                    auto work = [&type] { DoCrash(type); };
                    Utils::ExecuterWrapper<decltype(work)> executor(work);
                    std::unique_ptr<Utils::ExceptionInfo> info = Platform::OsTryCatch(executor, Platform::enOsTCTRegular);
                    if (info) ESS::HaltOnUnexpected(*info, L"Crasher");
                },
                "CrashInRawThread");
            runner.reset();   // waits for the thread
            return;
        }
        if (threadName == "+r")
        {
            RawThread thread(type);
            thread.start(QThread::InheritPriority);
            thread.wait();
            return;
        }
        auto i = m_threads.find(threadName);
        ESS_ASSERT(i != m_threads.end());
        i->second->RunSync([type] { DoCrash(type); });
    }

    void Crasher::DoCrash(const CrashType& type)
    {
        CvLogV2::GetRootLog().Add(CvLogV2::LegacyTags::Instance().Info, "OS crash mode before crash {}",
                                  CrashReporter::ErrorModeToString());
        switch (type.CastToInt())
        {
        case CrashType::Assert:
            ESS::AssertionFailed(Message(), ESS_HERE, true);
        case CrashType::AV:
            WriteToNull();
            break;
        case CrashType::std:
            throw ExceptionMsg(Utils::UnicodeToUtf8(Message()));
        case CrashType::ESS:
            ESS_THROW_MSG(CustomException, Message());
        case CrashType::UDT:
            throw UserDefinedType();
        case CrashType::InsideQt:
            InsideQt();
            break;
        case CrashType::StackOverflow:
            StackOverflow();
            break;
        case CrashType::LogAlive:
            LogAlive();
            break;
        case CrashType::OutOfMem:
        case CrashType::DoubleOutOfMem:
            OutOfMemory();
            break;
        default:
            break;
        }
        // Reached when a crash action returned or the type has no case above; a new CrashType
        // value without a case ends here.
        throw ESS::NoReturnException(L"No return!", ESS_HERE);
    }

    std::string Crasher::Help() const
    {
        const std::string indent = "  ";
        std::string text = indent + "threads:\n";
        text += indent + "''   -- for current thread\n";
        text += indent + "'+u' -- for start new unprotected thread\n";
        text += indent + "'+p' -- for start new protected   thread\n";
        text += indent + "'+r' -- for start new raw thread (QThread)\n";
        for (const auto& t : m_threads) text += indent + "'" + t.first + "'\n";
        text += "\ncrash types:\n";
        // The names come from the enum itself, so a new crash type is listed without a change
        // here.
        const auto& info = CrashType::StaticRawInfo();
        for (std::uint32_t i = 0; i < info.count; ++i) text += indent + info.names[i] + "\n";
        return text;
    }
}
