/*
 * Checks how hooks registered through QtMsgHandler objects receive Qt's log messages, and how
 * QtSignalToFunc turns a signal into a queued function call. Each scenario function runs in a
 * child process, compares what its hooks recorded and finishes in ChildResult, whose exit code the
 * EXPECT_EXIT of the matching test checks. CapturingHandler is installed ahead of the registry
 * where a scenario needs to know which messages fell through to the earlier handler; they end up
 * in g_prevSeen.
 */
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "Support/EssDeath.h"
#include "Utils/QtMsgHandler.h"
#include "Utils/QtSignalToFunc.h"

using Utils::QtMsgHandler;

namespace
{
    // The registry is process-wide and keeps Qt's handler for good, so every case runs in a
    // child process that starts without it. The child exits 0 when every check held.

    std::vector<std::string> g_prevSeen;

    void CapturingHandler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        g_prevSeen.push_back(text.toStdString());
    }

    // Ends the child on the spot: std::_Exit runs no destructors and no atexit handlers, so hooks
    // and locals still in scope in the calling scenario are not torn down.
    [[noreturn]] void ChildResult(bool ok, const std::string& what)
    {
        if (!ok) std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
        // std::_Exit need not flush streams, so the failure text is pushed out by hand first.
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
    }

    void NoOwnerGoesToPreviousHandler()
    {
        // This has to come before the first QtMsgHandler is made, so that the registry finds it as
        // the previous handler.
        qInstallMessageHandler(&CapturingHandler);
        std::vector<std::string> hooked;
        {
            QtMsgHandler h([&hooked](const QtMsgHandler::Msg& m) {
                hooked.push_back(m.m_text.toStdString());
                return QtMsgHandler::HrPassOn;
            });
            qWarning("while registered");
        }
        // The owner ended with the block above, while the vector its hook wrote to is still alive
        // for the comparison.
        qWarning("after the owner went");
        // Comparing whole vectors also proves the negative half: the first message did not reach
        // the previous handler and the second did not reach the hook.
        bool ok = hooked == std::vector<std::string>{"while registered"} &&
                  g_prevSeen == std::vector<std::string>{"after the owner went"};
        ChildResult(ok, "prev");
    }

    TEST(QtMsgHandler, WithoutOwnersMessagesReachThePreviousHandler)
    {
        EXPECT_EXIT(NoOwnerGoesToPreviousHandler(), ::testing::ExitedWithCode(0), "");
    }

    struct ChainCase
    {
        // An int rather than the enum, so that the table can hold raw numbers; Chain casts it.
        int firstResult;
        bool secondSees;
    };

    void Chain(const ChainCase& c)
    {
        qInstallMessageHandler(&CapturingHandler);
        std::vector<std::string> log;
        // Hooks are called in the order of registration, so this one decides whether the second
        // sees the message. For {1, true} the log is "1:m", "2:m"; for {0, false} it is just
        // "1:m".
        QtMsgHandler first([&](const QtMsgHandler::Msg& m) {
            log.push_back("1:" + m.m_text.toStdString());
            return static_cast<QtMsgHandler::HookResult>(c.firstResult);
        });
        QtMsgHandler second([&](const QtMsgHandler::Msg& m) {
            log.push_back("2:" + m.m_text.toStdString());
            return QtMsgHandler::HrPassOn;
        });
        qDebug("m");
        std::vector<std::string> expected = {"1:m"};
        if (c.secondSees) expected.push_back("2:m");
        // The previous handler is not called while owners exist, whatever they return.
        ChildResult(log == expected && g_prevSeen.empty(), "chain");
    }

    class QtMsgHandlerChain : public ::testing::TestWithParam<ChainCase> {};

    TEST_P(QtMsgHandlerChain, OnlyPassOnReachesTheNextHook)
    {
        EXPECT_EXIT(Chain(GetParam()), ::testing::ExitedWithCode(0), "");
    }

    // Of these four results only 1 lets the message go on; 0, 2 and -1 all end the walk.
    INSTANTIATE_TEST_SUITE_P(Table, QtMsgHandlerChain,
                             ::testing::Values(ChainCase{1, true}, ChainCase{0, false}, ChainCase{2, false},
                                               ChainCase{-1, false}));

    void MessageFields()
    {
        // Starts with a type other than the expected one, so a hook that was not called fails the
        // check.
        QtMsgType type = QtInfoMsg;
        std::string category;
        std::string text;
        QtMsgHandler h([&](const QtMsgHandler::Msg& m) {
            type = m.m_type;
            category = m.Category().toStdString();
            text = m.m_text.toStdString();
            return QtMsgHandler::HrStop;
        });
        qCritical("bad %d", 42);
        bool ok = type == QtCriticalMsg && category == "default" && text == "bad 42";
        ChildResult(ok, category + "|" + text);
    }

    TEST(QtMsgHandler, MessageFields)
    {
        EXPECT_EXIT(MessageFields(), ::testing::ExitedWithCode(0), "");
    }

    // Registers a second hook while the walk is running. The nested message does not come back
    // through the registry, hence one outer call, no inner call and nothing for the previous
    // handler.
    void HookReentersTheRegistry()
    {
        qInstallMessageHandler(&CapturingHandler);
        int calls = 0;
        int innerCalls = 0;
        QtMsgHandler h([&](const QtMsgHandler::Msg&) {
            ++calls;
            // Registration inside a hook takes the recursive mutex again on this thread.
            QtMsgHandler inner([&](const QtMsgHandler::Msg&) {
                ++innerCalls;
                return QtMsgHandler::HrPassOn;
            });
            // Qt itself sends a message raised inside the handler to its default output.
            qDebug("inner");
            // The inner owner is destroyed as this hook returns, so unregistering in the middle of
            // a walk is covered too.
            return QtMsgHandler::HrPassOn;
        });
        qDebug("outer");
        ChildResult(calls == 1 && innerCalls == 0 && g_prevSeen.empty(), "nested");
    }

    TEST(QtMsgHandler, HookMayReenterTheRegistry)
    {
        EXPECT_EXIT(HookReentersTheRegistry(), ::testing::ExitedWithCode(0), "");
    }

    // A hook that destroys a later owner during the walk: the later hook (and what it
    // refers to) is gone and must not be called.
    void HookRemovedDuringTheWalk()
    {
        // The hook reaches the counter through this, so a call after the owner's destruction would
        // read freed memory.
        struct Owner
        {
            explicit Owner(int* calls)
                : m_calls(calls), m_handler([this](const QtMsgHandler::Msg&) {
                      ++*m_calls;
                      return QtMsgHandler::HrPassOn;
                  })
            {
            }
            // Declared before m_handler, so it is set before the hook can run and is still there
            // while the handler is being destroyed. The counter itself lives outside and can be
            // read after the owner is gone.
            int* m_calls;
            QtMsgHandler m_handler;
        };
        int firstCalls = 0;
        int laterCalls = 0;
        std::unique_ptr<Owner> later;
        QtMsgHandler first([&](const QtMsgHandler::Msg&) {
            ++firstCalls;
            later.reset();
            return QtMsgHandler::HrPassOn;
        });
        // Filled only after the first hook is registered, which places this owner's hook behind it
        // in the walk; in the other order it would already have run when the first hook destroys
        // it.
        later = std::make_unique<Owner>(&laterCalls);
        qDebug("m");
        ChildResult(firstCalls == 1 && laterCalls == 0, std::to_string(laterCalls));
    }

    TEST(QtMsgHandler, HookRemovedDuringTheWalkIsNotCalled)
    {
        EXPECT_EXIT(HookRemovedDuringTheWalk(), ::testing::ExitedWithCode(0), "");
    }

    // A hook that takes a lock (as one that logs takes the log's), while the thread holding
    // that lock raises a Qt message: neither waits for the other. Without a fix the child
    // hangs and the alarm ends it.
    void HookTakesALockAnotherMessageHolds()
    {
        ::alarm(20);
        std::mutex logLock;
        // The two promises force the order: the other thread enters its hook, this thread takes
        // the lock, and only then does the hook try to take it.
        std::promise<void> inHook;
        std::promise<void> holding;
        std::shared_future<void> holdingF = holding.get_future().share();
        QtMsgHandler h([&](const QtMsgHandler::Msg& m) {
            // The message from the main thread leaves here. Going further it would set the promise
            // a second time, which throws, and lock a mutex its own thread already holds.
            if (m.m_text != "from the hook's thread") return QtMsgHandler::HrPassOn;
            inHook.set_value();
            holdingF.wait();
            std::lock_guard lock(logLock);
            return QtMsgHandler::HrPassOn;
        });
        std::thread other([&] { qWarning("from the hook's thread"); });
        {
            inHook.get_future().wait();
            std::lock_guard lock(logLock);
            holding.set_value();
            // This call must return while the other thread is still inside its hook. If the
            // registry kept its own lock during hook calls, this thread would wait for the
            // registry and the other for logLock.
            qWarning("while holding the lock");
        }
        // Joined after the block has released the lock, because the other thread's hook needs it
        // to finish. Getting past this point is the whole check.
        other.join();
        ChildResult(true, "");
    }

    TEST(QtMsgHandler, HookMayTakeALockThatAMessagingThreadHolds)
    {
        EXPECT_EXIT(HookTakesALockAnotherMessageHolds(), ::testing::ExitedWithCode(0), "");
    }

    TEST(QtMsgHandler, CategoryNeedsAContext)
    {
        // A message without a context can be built; only asking for its category fails.
        QtMsgHandler::Msg m(QtDebugMsg, nullptr, QString());
        EXPECT_ESS_ASSERT(m.Category(), "m_pContext != 0");
    }

    TEST(QtMsgHandler, Preconditions)
    {
        // An empty hook is refused at construction, not at the first message.
        EXPECT_ESS_ASSERT(QtMsgHandler(QtMsgHandler::Hook()), "pOwner && fn");
    }

    // ---------------------------------------------------------------------------------------

    void SignalRunsQueuedOnTheOwnersThread()
    {
        // QCoreApplication keeps referring to argc and argv, so they are declared before it and
        // outlive it.
        int argc = 1;
        char arg0[] = "UtilsTests";
        char* argv[] = {arg0, nullptr};
        QCoreApplication app(argc, argv);

        QTimer timer;
        timer.setSingleShot(true);
        int calls = 0;
        QThread* ranOn = nullptr;
        Utils::QtSignalToFunc bridge(timer, "timeout", [&] {
            ++calls;
            ranOn = QThread::currentThread();
            QCoreApplication::quit();
        });
        // The std::string makes this a comparison of text rather than of pointers.
        bool ok = bridge.metaObject()->className() == std::string("Utils::QtSignalToFunc");
        timer.start(1);
        // Queued: emitting from another thread still runs the function on this one.
        QObject sender;
        Utils::QtSignalToFunc fromThread(sender, "objectNameChanged", [&] { ++calls; });
        std::thread t([&] { sender.setObjectName("x"); });
        t.join();
        // No event loop has run yet, so both calls must still be pending. A direct connection
        // would already have counted the signal emitted on the other thread.
        ok = ok && calls == 0;
        app.exec();
        // The timer's function quits the loop; this runs a call that may still be queued at that
        // moment. One call from the timer and one from the sender make 2.
        QCoreApplication::processEvents();
        ChildResult(ok && calls == 2 && ranOn == QThread::currentThread(), std::to_string(calls));
    }

    TEST(QtSignalToFunc, SignalRunsTheFunctionQueued)
    {
        EXPECT_EXIT(SignalRunsQueuedOnTheOwnersThread(), ::testing::ExitedWithCode(0), "");
    }

    TEST(QtSignalToFunc, FindMethod)
    {
        QTimer timer;
        EXPECT_EQ(Utils::QtSignalToFunc::FindMethod(timer, "timeout").name(), QByteArray("timeout"));
        // The lookup is not limited to signals: it finds a slot as well.
        EXPECT_EQ(Utils::QtSignalToFunc::FindMethod(timer, "deleteLater").methodType(), QMetaMethod::Slot);
    }

    TEST(QtSignalToFunc, FindMethodFailures)
    {
        QObject o;
        QTimer timer;
        // QObject::destroyed has two overloads, as has QTimer::start.
        EXPECT_ESS_FATAL(Utils::QtSignalToFunc::FindMethod(o, "destroyed"), "\n>>>\nDuplicate method: destroyed\n<<<\n");
        EXPECT_ESS_FATAL(Utils::QtSignalToFunc::FindMethod(timer, "start"), "Duplicate method: start");
        EXPECT_ESS_FATAL(Utils::QtSignalToFunc::FindMethod(o, "noSuchSignal"), "\n>>>\nMethod not found: noSuchSignal\n<<<\n");
        // The whole name must match; being the beginning of "destroyed" is not enough.
        EXPECT_ESS_FATAL(Utils::QtSignalToFunc::FindMethod(o, "destroy"), "Method not found: destroy");
    }

    TEST(QtSignalToFunc, Preconditions)
    {
        QObject o;
        // The signal name is valid here, so the empty function is the only thing that can fail.
        EXPECT_ESS_ASSERT(Utils::QtSignalToFunc(o, "destroyed", Utils::QtSignalToFunc::Fn()), "m_fn");
        EXPECT_ESS_ASSERT(Utils::QtSignalToFunc(o, "", [] {}), "!signalMethod.empty()");
    }
}
