#pragma once

// Provokes failures of a chosen kind in a chosen thread, to check the crash reporter.

#include <exception>
#include <map>
#include <memory>
#include <string>

#include "CvMeta/CvMetaEnum.h"
#include "ESS/Exceptions.h"
#include "Utils/ThreadContext.h"

namespace iCore
{
    class MsgThread;
    class MsgTimerEx;
    class ThreadRunnerFunc;
}

namespace CrashReporterTestUtils
{
    CVMETA_SMART_ENUM(CrashType, Assert, AV, std, ESS, UDT, InsideQt, StackOverflow, LogAlive, OutOfMem,
                      DoubleOutOfMem);

    // A std::exception that carries a narrow message.
    class ExceptionMsg : public std::exception
    {
    public:
        explicit ExceptionMsg(std::string message) : m_message(std::move(message)) {}
        const char* what() const noexcept override { return m_message.c_str(); }

    private:
        std::string m_message;
    };

    class Crasher
    {
    public:
        class CustomException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        // A thrown type that is not a std::exception.
        struct UserDefinedType
        {
            int value = 0;
        };

        Crasher();
        ~Crasher();
        Crasher(const Crasher&) = delete;
        Crasher& operator=(const Crasher&) = delete;

        // Registers a thread by name; a taken name is fatal.
        void Add(const std::string& name, const Utils::ThreadContext& context);

        // Starts the message thread "iCoreCrasherThread" and registers it as "iCore".
        void AddMsgThread();

        // "" the calling thread, "+u" a new thread, "+p" a new thread under guarded
        // execution, "+r" a new raw thread, otherwise a registered thread.
        void Crash(const std::string& threadName, const CrashType& type);

        // Provokes the failure in the calling thread.
        [[noreturn]] static void DoCrash(const CrashType& type);

        std::string Help() const;

        // The message of the provoked failures.
        static const std::wstring& Message();

    private:
        // The owned message thread: its runner, the thread and its registered context.
        struct iCoreThread;

        std::map<std::string, std::shared_ptr<Utils::ThreadContext>> m_threads;
        // Declared after the map: destroyed first, the runner waits for the thread's end.
        std::unique_ptr<iCoreThread> m_thread;
    };

    // Once the timer fires (on its owner's thread), a crasher without registered threads
    // provokes the failure in the named thread.
    void StartDelayedCrash(iCore::MsgTimerEx& timer, const std::string& threadName, const CrashType& type,
                           int delayMs);
}
