/*
 * Imitates the parts of COM that its callers rely on: apartment membership, error texts and the
 * text form of identifiers and property values. Membership is a count and a model kept separately
 * for each thread, shared by CoInitializeEx and CoUninitialize; a SafeCOM guard calls the first
 * when built and, if it owns the join, the second when destroyed. A guard that owns its join must
 * therefore end on the thread that created it.
 */
#include "WinEmu/SafeCOM.h"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "ESS/Assert.h"
#include "Platform/Thread.h"
#include "Utils/StringUtils.h"

namespace Win32
{
    namespace
    {
        // A count of 0 means that the thread is in no apartment; the model has a meaning only
        // while the count is above 0.
        struct Apartment
        {
            int count = 0;
            std::uint32_t model = 0;
        };

        Apartment& ThreadApartment()
        {
            thread_local Apartment a;
            return a;
        }

        struct HResultText
        {
            std::uint32_t code;
            const wchar_t* text;
        };

        // The results our layers produce or pass on.
        constexpr HResultText c_messages[] = {
            {0x00000000u, L"The operation completed successfully."},
            {0x00000001u, L"Incorrect function."},
            {0x80004001u, L"Not implemented"},
            {0x80004002u, L"No such interface supported"},
            {0x80004003u, L"Invalid pointer"},
            {0x80004004u, L"Operation aborted"},
            {0x80004005u, L"Unspecified error"},
            {0x80004021u, L"This operation is not supported"},
            {0x8000FFFFu, L"Catastrophic failure"},
            {0x80010106u, L"Cannot change thread mode after it is set."},
            {0x80070005u, L"Access is denied."},
            {0x8007000Eu, L"Not enough memory resources are available to complete this operation."},
            {0x80070057u, L"The parameter is incorrect."},
        };
    }

    HRESULT CoInitializeEx(std::uint32_t model)
    {
        if (model != c_coinitMultithreaded && model != c_coinitApartmentThreaded) return c_eInvalidArg;
        Apartment& a = ThreadApartment();
        if (a.count > 0)
        {
            // A refused call leaves the count alone, so the caller must not balance it with
            // CoUninitialize.
            if (a.model != model) return c_rpcEChangedMode;
            ++a.count;
            return c_sFalse;
        }
        a.model = model;
        a.count = 1;
        return c_sOk;
    }

    void CoUninitialize()
    {
        Apartment& a = ThreadApartment();
        // A surplus call at 0 is ignored. The old model may stay behind, as the next first join
        // overwrites it.
        if (a.count > 0) --a.count;
    }

    std::wstring _com_error::ErrorMessage() const
    {
        // Failure codes are negative as HRESULT, so the code is made unsigned to match the table
        // and the range below.
        const auto code = static_cast<std::uint32_t>(m_hr);
        for (const HResultText& m : c_messages)
            if (m.code == code) return m.text;
        wchar_t buf[64];
        // 0x80040205 gives "IDispatch error #5". The table is searched first, so a code listed
        // there keeps its own text.
        if (code >= 0x80040201u && code <= 0x8004FFFFu)
            std::swprintf(buf, 64, L"IDispatch error #%d", static_cast<int>(code - 0x80040200u));
        else
            std::swprintf(buf, 64, L"Unknown error 0x%0lX", static_cast<unsigned long>(code));
        return buf;
    }

    std::wstring COMError::ToString(const _com_error& e)
    {
        // No error-information objects exist here: the description is the code's message.
        std::wstring description = e.ErrorMessage();
        if (description.empty()) description = L"<NoDescription>";
        // The code is padded with zeros to 8 digits: 1 prints as 0x00000001.
        std::wstring text = fmt::format(L"COM error 0x{:0>8X} - \"{}\"", static_cast<std::uint32_t>(e.Error()),
                                        description);
        // The location is found when a COMError is passed by its base reference; a copy made as
        // _com_error has lost it.
        if (const auto* own = dynamic_cast<const COMError*>(&e))
            text += L" at " + own->Location().ToWString();
        return text;
    }

    SafeCOM::SafeCOM(bool uninitOnDestroy)
        : m_ownsInit(uninitOnDestroy), m_initThreadId(Platform::Thread::GetCurrentThreadID())
    {
        const HRESULT hr = CoInitializeEx(c_coinitMultithreaded);
        // S_FALSE is positive and passes as well: a nested join raises the count and needs its own
        // balancing. With uninitOnDestroy false the count stays raised after the guard is gone.
        if (hr >= 0) return;
        // The refused join added nothing to the count; without giving up ownership the destructor
        // would undo a join made by someone else.
        if (hr == c_rpcEChangedMode)
        {
            // The thread keeps its single-threaded apartment; COM stays usable there.
            m_ownsInit = false;
            return;
        }
        WIN32_THROW_COM_ERROR(hr);
    }

    SafeCOM::~SafeCOM()
    {
        if (!m_ownsInit) return;
        // CoUninitialize works on the calling thread's count, so on another thread it would miss
        // the join made by the constructor.
        AssertThreadContext();
        CoUninitialize();
    }

    void SafeCOM::AssertThreadContext() const
    {
        ESS_ASSERT(( m_initThreadId == Platform::Thread::GetCurrentThreadID() ) && "Invalid thread context");
    }

    std::wstring StringFromCLSID(const CLSID& id)
    {
        // Of the triple braces two print one literal brace and the third belongs to the field. The
        // fourth group of digits is the first two bytes of Data4.
        return fmt::format(L"{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", id.Data1,
                           id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                           id.Data4[5], id.Data4[6], id.Data4[7]);
    }

    // The kind and the type held must agree: VT_LPSTR with a wide string inside finds no match and
    // gives empty text.
    std::wstring PropVariantText(const PROPVARIANT& pv)
    {
        switch (pv.vt)
        {
        case VT_BSTR:
        case VT_LPWSTR:
            if (const auto* w = std::get_if<std::wstring>(&pv.value)) return *w;
            break;
        case VT_LPSTR:
            if (const auto* n = std::get_if<std::string>(&pv.value)) return Utils::LocaleStringToUnicode(*n);
            break;
        case VT_CLSID:
            if (const auto* id = std::get_if<CLSID>(&pv.value)) return StringFromCLSID(*id);
            break;
        default:
            break;
        }
        return std::wstring();
    }
}
