/*
 * Checks the COM emulation: apartment guards, error texts, module loading and the text of property
 * values. SafeCOM initialises COM for the calling thread and undoes it in its destructor, so the
 * guard tests run on threads of their own, where no earlier call has set an apartment. DllLoader
 * loads real shared libraries, while SystemModules keeps entries for Windows modules that can't be
 * loaded, whose functions answer "not supported". COMError and PropVariantText are pure
 * conversions and are tested with tables.
 */
#include <algorithm>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "WinEmu/DllLoader.h"
#include "WinEmu/SafeCOM.h"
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
                // The "false" result means that the thread is already in the multithreaded
                // apartment. It still counts as a successful call and needs the CoUninitialize
                // that follows.
                EXPECT_EQ(c_sFalse, CoInitializeEx(c_coinitMultithreaded));
                CoUninitialize();
            }
            // Both guards balanced their calls: the thread is out of any apartment.
            EXPECT_EQ(c_sOk, CoInitializeEx(c_coinitApartmentThreaded));
            CoUninitialize();
        }).join();
    }

    // A guard on a thread that already has a single-threaded apartment must neither change it nor
    // close it. If its destructor undid a call it had not made, the next CoInitializeEx would
    // return c_sOk instead of c_sFalse.
    TEST(SafeCOMTest, SingleThreadedApartmentIsKept)
    {
        std::thread([] {
            ASSERT_EQ(c_sOk, CoInitializeEx(c_coinitApartmentThreaded));
            {
                SafeCOM guard(true);
            }
            EXPECT_EQ(c_sFalse, CoInitializeEx(c_coinitApartmentThreaded));
            // Two calls, one for each successful CoInitializeEx of this test; the guard leaves no
            // extra count behind.
            CoUninitialize();
            CoUninitialize();
        }).join();
    }

    TEST(SafeCOMDeathTest, DestroyOnAnotherThreadIsFatal)
    {
        // This style starts the test program afresh for the child instead of only forking, which
        // is the reliable way when the body creates threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        auto body = [] {
            auto* guard = new SafeCOM(true);
            std::thread([guard] { delete guard; }).join();
        };
        EXPECT_ESS_ASSERT(body(),
                          "( m_initThreadId == Platform::Thread::GetCurrentThreadID() ) && \"Invalid thread context\"");
    }

    TEST(SafeCOMTest, ErrorTexts)
    {
        const std::wstring fail = COMError::ToString(COMError(c_eFail, ESS_HERE));
        // Only the start is compared because the source location follows it; the file name is
        // checked separately.
        EXPECT_EQ(0u, fail.find(L"COM error 0x80004005 - \"Unspecified error\" at "));
        EXPECT_NE(std::wstring::npos, fail.find(L"SafeCOMTest.cpp"));

        struct Case { std::uint32_t hr; const wchar_t* text; };
        // Codes from 0x80040200 on are shown as IDispatch errors with their distance from that
        // value: 0x80040203 gives #3. A code without a known message is repeated in the text, and
        // 0x00000001 takes the message of system error 1. These errors carry no location, so the
        // whole text can be compared.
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
        // A name with a slash in it is refused outright and resolves to an empty path, even if
        // such a file existed.
        EXPECT_EQ(std::string(), DllLoader::ResolvePath(L"./libm.so.6"));
        EXPECT_EQ(std::string(), DllLoader::ResolvePath(L"sub/libm.so.6"));
        EXPECT_FALSE(d.Load(L"./libm.so.6", 0));

        // A bare name is found in the system folders, never in the current one.
        ASSERT_TRUE(d.Load(L"libm.so.6", 0));
        EXPECT_EQ(L"libm.so.6", d.FileName());
        EXPECT_NE(nullptr, d.Procedure("cos"));
        // A missing symbol gives null and leaves the module loaded.
        EXPECT_EQ(nullptr, d.Procedure("no_such_symbol_x"));
        EXPECT_EQ('/', DllLoader::ResolvePath(L"libm.so.6").at(0));
        // A failed load leaves the loader empty: the earlier module isn't kept, and its file name
        // is gone as well.
        EXPECT_FALSE(d.Load(L"missing.so", 0));   // the previous module is released first
        EXPECT_TRUE(d.FileName().empty());
    }

    TEST(DllLoaderTest, SystemModulesAbsentGiveNotSupported)
    {
        SystemModules::Fill();
        const WinSysDll* combase = SystemModules::Find(L"COMBASE.DLL");
        ASSERT_NE(nullptr, combase);
        // Module names are matched with regard to case, unlike on Windows.
        EXPECT_EQ(nullptr, SystemModules::Find(L"combase.dll"));
        EXPECT_FALSE(combase->IsLoaded());
        // The entry lists its functions although nothing is loaded, but asking for the address of
        // one gives null.
        EXPECT_EQ(11u, combase->Procedures().size());
        EXPECT_EQ(nullptr, combase->Proc("RoInitialize"));

        // The free functions return the error code, and the two without a result return quietly.
        // The member of the same name, called further down, throws instead.
        EXPECT_EQ(static_cast<std::int32_t>(0x80004021u), ::RoInitialize(1));
        EXPECT_EQ(static_cast<std::int32_t>(0x80004021u), ::RoRegisterActivationFactories(nullptr, nullptr, 0, nullptr));
        ::RoRevokeActivationFactories(nullptr);
        ::RoUninitialize();
        try
        {
            static_cast<const ComBaseDll*>(combase)->RoUninitialize();
            FAIL();
        }
        catch (const _com_error& e)
        {
            EXPECT_EQ(c_coENotSupported, e.Error());
        }
    }
}

namespace
{
    using namespace Win32;

    // Text is produced only if the kind is a string or a CLSID and the stored data is of the
    // matching type. Every other pairing gives an empty text and no exception, as the last rows
    // show.
    TEST(PropVariantTextTest, TextOfEachKind)
    {
        CLSID wbemLocator;
        wbemLocator.Data1 = 0x4590F811;
        wbemLocator.Data2 = 0x1D3A;
        wbemLocator.Data3 = 0x11D0;
        // These bytes are printed in the order they are stored, with a dash after the second:
        // 891F-00AA004B2E24. Data1 to Data3 are printed as numbers.
        const std::uint8_t tail[8] = {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24};
        std::copy(std::begin(tail), std::end(tail), wbemLocator.Data4);

        struct Case
        {
            const char* name;
            PROPVARIANT value;
            std::wstring expected;
        };
        const Case cases[] = {
            {"bstr", {VT_BSTR, std::wstring(L"Speakers (Realtek)")}, L"Speakers (Realtek)"},
            {"wide", {VT_LPWSTR, std::wstring(L"{0.0.0.00000000}.{a1b2}")}, L"{0.0.0.00000000}.{a1b2}"},
            {"narrow", {VT_LPSTR, std::string("Line In")}, L"Line In"},
            {"empty wide", {VT_LPWSTR, std::wstring()}, L""},
            {"clsid", {VT_CLSID, wbemLocator}, L"{4590F811-1D3A-11D0-891F-00AA004B2E24}"},
            {"clsid zero", {VT_CLSID, CLSID{}}, L"{00000000-0000-0000-0000-000000000000}"},
            {"other kind", {VT_I4, std::wstring(L"ignored")}, L""},
            {"empty", {VT_EMPTY, {}}, L""},
            {"null", {VT_NULL, {}}, L""},
            {"kind without its data", {VT_CLSID, std::wstring(L"not an id")}, L""},
            {"bstr without data", {VT_BSTR, {}}, L""},
        };
        for (const Case& c : cases) EXPECT_EQ(c.expected, PropVariantText(c.value)) << c.name;
    }
}
