/*
 * Exercises the Win32 compatibility layer: COM initialisation guards, COM error texts, and the
 * loading of modules and their procedures. The guard tests run on threads of their own, because
 * COM initialisation is counted per thread and its return codes show what a guard has left behind.
 * The module tests check both that lookup is restricted to fixed places and that calls into an
 * absent system module report "not supported".
 */
#include <thread>

#include <gtest/gtest.h>

#include "Platform/DllLoader.h"
#include "Platform/SafeCOM.h"
#include "Support/EssDeath.h"
#include "Utils/StringUtils.h"

namespace
{
    using namespace Win32;

    TEST(SafeCOMTest, NestedGuardsBothOwnTheirInitialisation)
    {
        std::thread([] {
            {
                SafeCOM outer(true);
                SafeCOM inner(true);
                // S_FALSE means this thread is already initialised in the same mode. It still adds
                // to the count, so it needs its own CoUninitialize.
                EXPECT_EQ(c_sFalse, CoInitializeEx(c_coinitMultithreaded));
                CoUninitialize();
            }
            // Both guards balanced their calls: the thread is out of any apartment.
            EXPECT_EQ(c_sOk, CoInitializeEx(c_coinitApartmentThreaded));
            CoUninitialize();
        }).join();
    }

    TEST(SafeCOMTest, SingleThreadedApartmentIsKept)
    {
        std::thread([] {
            // The thread picks its apartment first; the guard then meets a mode it must leave
            // alone.
            ASSERT_EQ(c_sOk, CoInitializeEx(c_coinitApartmentThreaded));
            {
                SafeCOM guard(true);
            }
            // S_FALSE shows that the guard's destructor did not take away the thread's own
            // initialisation. Two successful calls by the thread are then matched by two
            // CoUninitialize calls.
            EXPECT_EQ(c_sFalse, CoInitializeEx(c_coinitApartmentThreaded));
            CoUninitialize();
            CoUninitialize();
        }).join();
    }

    TEST(SafeCOMDeathTest, DestroyOnAnotherThreadIsFatal)
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        auto body = [] {
            auto* guard = new SafeCOM(true);
            // Joined inside the body, so the assertion fires before the body can end.
            std::thread([guard] { delete guard; }).join();
        };
        EXPECT_ESS_ASSERT(body(),
                          "( m_initThreadId == Platform::Thread::GetCurrentThreadID() ) && \"Invalid thread context\"");
    }

    TEST(SafeCOMTest, ErrorTexts)
    {
        const std::wstring fail = COMError::ToString(COMError(c_eFail, ESS_HERE));
        // Position 0 makes this a prefix check; the source location that follows depends on the
        // build.
        EXPECT_EQ(0u, fail.find(L"COM error 0x80004005 - \"Unspecified error\" at "));
        EXPECT_NE(std::wstring::npos, fail.find(L"SafeCOMTest.cpp"));

        struct Case { std::uint32_t hr; const wchar_t* text; };
        // The dispatch number is the offset from 0x80040200, so 0x80040203 gives 3. A code without
        // a known text repeats itself in hex. These errors carry no location, so the whole text is
        // compared.
        const Case cases[] = {
            {0x80040203u, L"COM error 0x80040203 - \"IDispatch error #3\""},
            {0x88890001u, L"COM error 0x88890001 - \"Unknown error 0x88890001\""},
            {0x00000001u, L"COM error 0x00000001 - \"Incorrect function.\""},
            {0x80004021u, L"COM error 0x80004021 - \"This operation is not supported\""},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.text, COMError::ToString(_com_error(static_cast<HRESULT>(c.hr))));
    }

    TEST(DllLoaderTest, LoadsOnlyFromFixedPlaces)
    {
        DllLoader d;
        EXPECT_FALSE(d.Load(L"no-such-module.so.0", 0));
        EXPECT_FALSE(d.IsLoaded());
        // A name with a folder in it resolves to an empty path, even when the file name itself
        // exists in a system folder.
        EXPECT_EQ(std::string(), DllLoader::ResolvePath(L"./libm.so.6"));
        EXPECT_EQ(std::string(), DllLoader::ResolvePath(L"sub/libm.so.6"));
        EXPECT_FALSE(d.Load(L"./libm.so.6", 0));

        // A bare name is found in the system folders, never in the current one.
        ASSERT_TRUE(d.Load(L"libm.so.6", 0));
        EXPECT_EQ(L"libm.so.6", d.FileName());
        EXPECT_NE(nullptr, d.Procedure("cos"));
        EXPECT_EQ(nullptr, d.Procedure("no_such_symbol_x"));
        EXPECT_EQ('/', DllLoader::ResolvePath(L"libm.so.6").at(0));
        EXPECT_FALSE(d.Load(L"missing.so", 0));   // the previous module is released first
        EXPECT_TRUE(d.FileName().empty());
    }

    TEST(DllLoaderTest, SystemModulesAbsentGiveNotSupported)
    {
        // Has to run before Find, which looks modules up by their exact upper-case name.
        SystemModules::Fill();
        const WinSysDll* combase = SystemModules::Find(L"COMBASE.DLL");
        ASSERT_NE(nullptr, combase);
        EXPECT_EQ(nullptr, SystemModules::Find(L"combase.dll"));
        EXPECT_FALSE(combase->IsLoaded());
        // The procedure list is there even though the module isn't loaded; each lookup then yields
        // null.
        EXPECT_EQ(11u, combase->Procedures().size());
        EXPECT_EQ(nullptr, combase->Proc("RoInitialize"));

        EXPECT_EQ(static_cast<std::int32_t>(0x80004021u), ::RoInitialize(1));
        EXPECT_EQ(static_cast<std::int32_t>(0x80004021u), ::RoRegisterActivationFactories(nullptr, nullptr, 0, nullptr));
        ::RoRevokeActivationFactories(nullptr);
        ::RoUninitialize();
        try
        {
            // The member throws for a missing procedure, while the global functions above return
            // the same code or, when void, simply return.
            static_cast<const ComBaseDll*>(combase)->RoUninitialize();
            FAIL();
        }
        catch (const _com_error& e)
        {
            EXPECT_EQ(c_coENotSupported, e.Error());
        }
    }
}
